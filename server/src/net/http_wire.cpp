/*
 * Translates between Beast's parsed requests and the transport's own types, and writes answers as
 * raw HTTP/1.1 text. request_head copies method, target and headers and, behind a proxy, may take
 * the peer from X-Forwarded-For. answer_head writes the status line and headers, with the framing
 * headers kept for itself. check_upgrade refuses a bad WebSocket handshake, and switching_answer
 * computes the 101 answer for one that passed.
 */
#include "http_wire.h"

#include <openssl/evp.h>

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/status.hpp>

#include "peer.h"
#include "zopiru/base/base64.h"

namespace zopiru::server::net {
namespace wire_detail {

namespace http = boost::beast::http;

bool is_token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  // Header names may use letters, digits and these 15 symbols.
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_header_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    if (!is_token_char(c)) return false;
  }
  return true;
}

bool is_header_value(std::string_view value) {
  for (char c : value) {
    // A CR, LF or NUL in a value could end the header line early and start another, so such a
    // header is dropped.
    if (c == '\r' || c == '\n' || c == '\0') return false;
  }
  return true;
}

// Written by the transport alone: the application's would contradict the framing.
bool is_framing_header(std::string_view name) {
  for (std::string_view own :
       {"Content-Length", "Connection", "Keep-Alive", "Transfer-Encoding", "Date", "Upgrade"}) {
    // Compared without regard to case, so "content-length" is caught as well.
    if (boost::beast::iequals(name, own)) return true;
  }
  return false;
}

void add_header(std::string& out, std::string_view name, std::string_view value) {
  out.append(name).append(": ").append(value).append("\r\n");
}

// The last entry of the last X-Forwarded-For line: a proxy appends the address it took the
// connection from, to the line it was given or on a line of its own. Empty when there is none.
std::string_view last_forwarded(
    const boost::beast::http::request<boost::beast::http::string_body>& request) {
  // Example: the lines "a, b" and "c, d " give the last line, then what follows its last comma,
  // trimmed: "d".
  std::string_view last;
  for (const auto& field : request) {
    if (boost::beast::iequals(field.name_string(), "X-Forwarded-For")) last = field.value();
  }
  if (const auto comma = last.rfind(','); comma != std::string_view::npos) {
    last.remove_prefix(comma + 1);
  }
  while (!last.empty() && (last.front() == ' ' || last.front() == '\t')) last.remove_prefix(1);
  while (!last.empty() && (last.back() == ' ' || last.back() == '\t')) last.remove_suffix(1);
  return last;
}

}  // namespace wire_detail

RequestHead request_head(
    const boost::beast::http::request<boost::beast::http::string_body>& request,
    std::string connection_peer, bool behind_proxy) {
  RequestHead head;
  head.method = std::string(request.method_string());
  head.target = std::string(request.target());
  head.headers.reserve(8);
  for (const auto& field : request) {
    head.headers.push_back({std::string(field.name_string()), std::string(field.value())});
  }
  head.peer = std::move(connection_peer);
  // The forwarded address replaces the socket's peer only when proxying is set, the connection
  // came from loopback and normal_address accepts the address; otherwise the socket's peer stands.
  if (behind_proxy && is_loopback(head.peer)) {
    if (auto forwarded = normal_address(wire_detail::last_forwarded(request))) {
      head.peer = std::move(*forwarded);
    }
  }
  return head;
}

std::string answer_head(const Response& response, const AnswerFrame& frame, bool& send_body) {
  using namespace wire_detail;
  const int status = response.status;
  // 1xx, 204 and 304 answers get neither a body nor Content-Length. A HEAD request gets the
  // Content-Length of the body it would have had, but no body: a 200 with 5 bytes writes
  // "Content-Length: 5" and sets send_body false.
  const bool no_body = status / 100 == 1 || status == 204 || status == 304;
  send_body = !no_body && !frame.head_request;

  std::string out;
  out.reserve(256);
  out.append("HTTP/1.1 ").append(std::to_string(status)).append(" ");
  const auto known = http::int_to_status(static_cast<unsigned>(status));
  // An unknown status such as 599 gets an empty reason, "HTTP/1.1 599 ".
  if (known != http::status::unknown) out.append(http::obsolete_reason(known));
  out.append("\r\n");
  for (const Header& header : response.headers) {
    // Invalid headers and framing headers from the application are left out without an error.
    if (!is_header_name(header.name) || !is_header_value(header.value)) continue;
    if (is_framing_header(header.name)) continue;
    add_header(out, header.name, header.value);
  }
  if (!no_body) add_header(out, "Content-Length", std::to_string(response.body.size()));
  add_header(out, "Date", frame.date);
  if (frame.close) {
    add_header(out, "Connection", "close");
  } else {
    add_header(out, "Connection", "keep-alive");
    // The idle wait in whole seconds, telling the client how long an unused connection stays open.
    add_header(out, "Keep-Alive", "timeout=" + std::to_string(frame.keep_alive.count()));
  }
  out.append("\r\n");
  return out;
}

Response error_answer(int status, std::string_view text) {
  Response response;
  response.status = status;
  response.headers = {{"Content-Type", "application/json; charset=utf-8"},
                      {"Cache-Control", "no-store"},
                      {"X-Content-Type-Options", "nosniff"}};
  response.body.append("{\"error\":\"").append(text).append("\"}");
  return response;
}

std::optional<Response> check_upgrade(const RequestHead& head) {
  const std::string* version = head.header("Sec-WebSocket-Version");
  if (!version || *version != "13") {
    // 426 asks the client to change protocol, and the added header names the one version accepted.
    Response refusal = error_answer(426, kBadRequestText);
    refusal.headers.push_back({"Sec-WebSocket-Version", "13"});
    return refusal;
  }
  const std::string* key = head.header("Sec-WebSocket-Key");
  const auto nonce = key ? base::from_base64(*key) : std::nullopt;
  // The key must be base64 of exactly 16 bytes; a missing key gives no nonce and is refused the
  // same way.
  if (!nonce || nonce->size() != 16) return error_answer(400, kBadRequestText);
  return std::nullopt;
}

std::string switching_answer(const RequestHead& head) {
  static constexpr std::string_view kGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  // Relies on check_upgrade having found the key header, as the connection's upgrade ensures.
  std::string keyed = *head.header("Sec-WebSocket-Key");
  keyed += kGuid;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  // The accept value is the base64 of the SHA-1 digest of the client's key followed by the fixed
  // string. The client recomputes it to confirm the handshake.
  EVP_Digest(keyed.data(), keyed.size(), digest, &size, EVP_sha1(), nullptr);
  std::string out =
      "HTTP/1.1 101 Switching Protocols\r\n"
      "Upgrade: websocket\r\n"
      "Connection: Upgrade\r\n"
      "Sec-WebSocket-Accept: ";
  out += base::to_base64(base::ByteView(digest, size));
  out += "\r\n\r\n";
  return out;
}

}  // namespace zopiru::server::net
