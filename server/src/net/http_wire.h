// HTTP/1.1 as the connection writes and reads it: the request head handed to the application,
// the bytes of an answer, and the answers the transport gives on its own.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "zopiru/server/transport.h"

namespace zopiru::server::net {

// The application's view of a parsed request. Its peer is `connection_peer`, the connection's
// address (peer.h), unless `behind_proxy` and that address is loopback (the proxy on this
// machine): then the last address of X-Forwarded-For, the one the proxy itself added (earlier
// ones are the client's to claim), when it is an IP address. This is the only place where a
// forwarded address is read.
RequestHead request_head(
    const boost::beast::http::request<boost::beast::http::string_body>& request,
    std::string connection_peer, bool behind_proxy);

// What the connection knows of an answer that the application does not.
struct AnswerFrame {
  std::string_view date;
  bool close = false;                  // the connection ends after it
  std::chrono::seconds keep_alive{0};  // otherwise, how long it waits for the next request
  bool head_request = false;           // the request was HEAD: no body is sent
};

// The status line and headers of `response`, ending with the blank line, with the transport's
// own headers (Content-Length, Connection, Keep-Alive, Date) in place of any the application
// gave. A header whose name or value could break the framing (a line break, a colon in a name)
// is left out. Sets `send_body` to whether the body follows (not after HEAD, 204, 304 or 1xx).
std::string answer_head(const Response& response, const AnswerFrame& frame, bool& send_body);

// The transport's own refusals: a JSON error text, as the application's are.
inline constexpr std::string_view kBadRequestText = "Requête invalide.";
inline constexpr std::string_view kHeadTooLargeText = "En-têtes trop longs.";
inline constexpr std::string_view kInternalErrorText = "Erreur interne du serveur.";
Response error_answer(int status, std::string_view text);

// A WebSocket upgrade request's own fields (version 13, a key of 16 bytes in base64): nullopt
// when they are sound, else the answer that refuses it.
std::optional<Response> check_upgrade(const RequestHead& head);

// The answer that switches a sound upgrade request to the WebSocket, whole.
std::string switching_answer(const RequestHead& head);

}  // namespace zopiru::server::net
