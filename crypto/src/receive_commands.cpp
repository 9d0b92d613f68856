/*
 * Runs the receive commands. An envelope's peer, type and base64 data are read, passed to receive,
 * and the variant it returns becomes a JSON object with a kind. The batch form first bounds the
 * envelope count and total data size, then receives each envelope under one write transaction.
 * Each envelope answers either an object or an error text. A database error, or a transaction that
 * SQLite ended, fails the whole batch.
 */
#include "receive_commands.h"

#include <string>
#include <utility>
#include <variant>

#include "args.h"
#include "messaging.h"
#include "store.h"
#include "zopiru/base/base64.h"
#include "zopiru/base/hex.h"
#include "zopiru/base/utf8.h"

namespace zopiru::e2e {
namespace {

// Each Received alternative maps to one kind text. A decrypted text that is not UTF-8 fails here,
// after receive has already committed its work.
Result<Json> received_json(Received received) {
  Json result = Json::object();
  if (auto* joined = std::get_if<Joined>(&received)) {
    result["key_changed"] = joined->key_changed;
    result["kind"] = "joined";
  } else if (auto* message = std::get_if<Decrypted>(&received)) {
    std::string_view text(reinterpret_cast<const char*>(message->plaintext.data()),
                          message->plaintext.size());
    if (!base::is_valid_utf8(text)) return fail("texte illisible");
    result["kind"] = "message";
    result["plaintext"] = text;
  } else if (auto* unknown = std::get_if<UnknownSession>(&received)) {
    // A Welcome that cannot be used carries no group, so group is null rather than a hex text.
    result["group"] = unknown->group ? Json(base::to_hex(*unknown->group)) : Json();
    result["kind"] = "unknown_session";
  } else if (std::holds_alternative<Unreadable>(received)) {
    result["kind"] = "unreadable";
  } else {
    result["kind"] = "ignored";
  }
  return result;
}

// One envelope's arguments checked in order, received and shaped, the store being open.
Result<Json> receive_envelope(E2eStore& store, const Json& args) {
  ZOPIRU_TRY_ASSIGN(auto peer, arg_str(args, "peer"));
  ZOPIRU_TRY_ASSIGN(auto t, arg_str(args, "t"));
  ZOPIRU_TRY_ASSIGN(auto data_text, arg_str(args, "data"));
  ZOPIRU_TRY_ASSIGN(base::Bytes data, arg_base64(data_text));
  ZOPIRU_TRY_ASSIGN(Received received, receive(store, peer, t, data));
  return received_json(std::move(received));
}

Result<void> check_bounds(const Json& envelopes) {
  if (envelopes.size() > kBatchMaxEnvelopes) {
    return fail("trop d'enveloppes à la fois : au plus " + std::to_string(kBatchMaxEnvelopes));
  }
  // The size bound sums only the base64 text of every envelope, before any of it is decoded.
  size_t bytes = 0;
  for (const Json& envelope : envelopes) {
    const Json* data = arg_value(envelope, "data");
    // Only text data counts; a missing or non-text one is left for arg_str to refuse when that
    // envelope is read.
    if (data != nullptr && data->is_string()) bytes += data->get_ref<const std::string&>().size();
  }
  if (bytes > kBatchMaxBytes) {
    return fail("enveloppes trop grandes : au plus " + std::to_string(kBatchMaxBytes) +
                " octets à la fois");
  }
  return {};
}

// Once SQLite has ended the transaction itself, what the envelopes before wrote is gone and
// anything written next would be kept on its own: the batch cannot be answered.
base::Unexpected<E2eError> batch_lost() {
  return {E2eError(base::sqlite::Error::own("the batch's transaction was rolled back"))};
}

}  // namespace

Result<Json> run_receive(E2eState& state, const Json& args) {
  ZOPIRU_TRY_ASSIGN(E2eStore* store, require_store(state));
  return receive_envelope(*store, args);
}

Result<Json> run_receive_batch(E2eState& state, const Json& args) {
  ZOPIRU_TRY_ASSIGN(E2eStore* store, require_store(state));
  const Json* envelopes = arg_value(args, "envelopes");
  if (envelopes == nullptr || !envelopes->is_array()) return fail("paramètre manquant : envelopes");
  ZOPIRU_TRY(check_bounds(*envelopes));
  Json answers = Json::array();
  // An empty list answers [] without opening a transaction.
  if (envelopes->empty()) return answers;

  // Each `receive` below begins its own write step, which nests here as a savepoint.
  ZOPIRU_TRY_ASSIGN(auto tx, WriteTransaction::begin(*store));
  for (const Json& envelope : *envelopes) {
    Result<Json> answer = receive_envelope(*store, envelope);
    // A database error ends the whole batch with that error; the answers already gathered are not
    // returned.
    if (!answer && std::holds_alternative<E2eError::Db>(answer.error().value)) {
      return base::unexpected(std::move(answer).error());
    }
    // Checked after every envelope, failed ones included, because SQLite may have rolled back the
    // outer transaction on its own.
    if (!tx.db().in_transaction()) return batch_lost();
    if (answer) {
      answers.push_back(std::move(*answer));
    } else {
      Json refused = Json::object();
      // Any other failure becomes this envelope's answer {error: text}, and the batch goes on with
      // the next envelope.
      refused["error"] = std::move(std::get<E2eError::Msg>(answer.error().value).text);
      answers.push_back(std::move(refused));
    }
  }
  // The writes of every envelope are kept only if this commit succeeds.
  ZOPIRU_TRY(tx.commit());
  return answers;
}

}  // namespace zopiru::e2e
