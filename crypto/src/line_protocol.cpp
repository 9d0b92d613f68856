/*
 * Reads one JSON request per line, checks that it holds a text cmd, hands cmd and args to handle,
 * and wraps the result or the error as a one-key JSON object.
 */
#include "line_protocol.h"

#include <istream>
#include <ostream>

#include "text.h"

namespace zopiru::e2e {
namespace {

std::string answer(const char* key, Json value) {
  Json out = Json::object();
  out[key] = std::move(value);
  // Stored notes may hold bytes that are not UTF-8; they must not end the program.
  return out.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

std::string answer_line(E2eState& state, std::string_view line) {
  Json request = parse_json(line);
  if (request.is_discarded()) return answer("error", "requête illisible : JSON attendu");
  // A request that is not an object, such as an array or a number, gets end() and fails as a
  // missing cmd.
  auto cmd = request.is_object() ? request.find("cmd") : request.end();
  if (cmd == request.end() || !cmd->is_string()) {
    return answer("error", R"(requête invalide : {"cmd": texte, "args": valeur} attendu)");
  }
  // A static null Json stands for absent args, so the reference passed on stays valid through the
  // call.
  static const Json kNoArgs;
  auto args = request.find("args");
  auto result = handle(state, cmd->get_ref<const std::string&>(),
                       args == request.end() ? kNoArgs : *args);
  if (!result) return answer("error", std::move(result).error());
  return answer("ok", std::move(result).value());
}

void serve_lines(E2eState& state, std::istream& in, std::ostream& out) {
  // Each answer is flushed, so a driving process that reads line by line sees it before sending
  // its next request.
  std::string line;
  while (std::getline(in, line)) out << answer_line(state, line) << '\n' << std::flush;
}

}  // namespace zopiru::e2e
