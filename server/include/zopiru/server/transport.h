// The server's network side: HTTP/1.1 and WebSocket over TCP, with every size and every wait
// bounded before anything is read. What a request or a frame means is the application's; the
// transport only carries them, within the bounds, and never blocks on the application.
//
// Threads: the transport runs its connections on a few threads of its own. Each connection
// belongs to one of them (no lock in a request's path). The application's entry points are
// called on those threads and must return quickly: work that waits (a password hash, a
// database write) goes elsewhere, and its answer comes back through `Respond` or
// `Socket::send`, both callable from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "zopiru/base/expected.h"
#include "zopiru/server/limits.h"

namespace zopiru::server {

struct Header {
  std::string name;  // as sent; compared without regard to case
  std::string value;
};

struct RequestHead {
  std::string method;  // as sent ("GET", "OPTIONS", ...)
  std::string target;  // origin form, as sent: "/api/avatar/bob?v=1f2e"
  std::vector<Header> headers;
  // The client's address without its port ("127.0.0.1", "2001:db8::1"): the connection's peer,
  // or, behind a trusted proxy, the address that proxy forwarded.
  std::string peer;

  // The first header of that name, case-insensitively; null when there is none.
  const std::string* header(std::string_view name) const;
};

struct Request {
  RequestHead head;
  std::string body;  // whole, decoded from chunks if it came in chunks
};

struct Response {
  int status = 200;
  std::vector<Header> headers;  // Content-Length and Connection are the transport's to write
  std::string body;
  bool close = false;  // end the connection once this is written
};

// What to do with a request whose head has been read: answer at once (a refusal, a preflight),
// or read its body first, within `max_bytes`. A body announced or found larger is not read on:
// `too_large` is answered and the connection closed. An answer at once to a request that has a
// body also closes the connection after it: the unread body cannot be told from what follows.
struct ReadBody {
  std::size_t max_bytes = 0;
  Response too_large;
};
using Plan = std::variant<Response, ReadBody>;

// Answers one request. Call it exactly once, from any thread.
using Respond = std::function<void(Response)>;

// The transport's side of one open WebSocket. Every member may be called from any thread, also
// after the socket has closed (then it does nothing, and `send` reports false).
class Socket {
 public:
  virtual ~Socket() = default;

  // Queues one text frame; frames leave in the order they were queued. `written` (optional)
  // is called once, on a network thread: true when the frame was handed whole to the system's
  // socket, false when the socket closed first. The frames of one socket are answered in the
  // order they were queued, and those queued while it was open before `SocketEvents::closed`.
  // A reader that lets more than `limits::kSocketBacklogMax` bytes pile up is closed (1008): its
  // unwritten frames answer false. A client that closes the socket reads nothing more: the
  // frames it was not sent yet answer false.
  virtual void send(std::string text, std::function<void(bool written)> written = {}) = 0;

  // Writes what is queued, then a close frame with `code`; the socket then closes, and frames
  // queued after this answer false.
  virtual void close(uint16_t code) = 0;

  // Closes the socket with `code` unless `keep()` is called within `wait`. One deadline at a
  // time: a second call replaces the first.
  virtual void expire_after(std::chrono::milliseconds wait, uint16_t code) = 0;
  virtual void keep() = 0;

  // The address the upgrade request came from, as `RequestHead::peer`.
  virtual const std::string& peer() const = 0;
};

// The application's side of one open WebSocket. For one socket, the calls never overlap and
// come in the order the frames arrived; `closed` comes once, last.
class SocketEvents {
 public:
  virtual ~SocketEvents() = default;
  virtual void text(std::string frame) = 0;  // a whole text message; binary ones are dropped
  virtual void closed() = 0;
};

class Application {
 public:
  virtual ~Application() = default;

  // Once a request's head is read. Must not block.
  virtual Plan plan(const RequestHead& head) = 0;
  // Once its body is read, when `plan` asked for it. Must not block: answer through `respond`.
  virtual void handle(Request request, Respond respond) = 0;

  // A request to upgrade to a WebSocket, at whatever path: nullopt accepts it, a response
  // refuses it (and is written as it is).
  virtual std::optional<Response> upgrade(const RequestHead& head) = 0;
  // The socket of an accepted upgrade is open.
  virtual std::shared_ptr<SocketEvents> opened(const RequestHead& head,
                                               std::shared_ptr<Socket> socket) = 0;
};

// How long the transport waits on a client before it drops it, and how often it pings a
// WebSocket; limits.h gives each its reason. Tests shorten them.
struct TransportWaits {
  std::chrono::milliseconds handshake = limits::kHandshakeWait;  // TLS, before any request
  std::chrono::milliseconds idle = limits::kIdleWait;        // no request under way
  std::chrono::milliseconds head = limits::kHeadWait;        // a request's line and headers
  std::chrono::milliseconds body = limits::kBodyWait;        // a request's body
  std::chrono::milliseconds answer = limits::kAnswerWait;    // an answer taken by the client
  std::chrono::milliseconds message = limits::kMessageWait;  // a WebSocket message begun
  std::chrono::milliseconds ping = limits::kPingInterval;    // between two pings
  std::chrono::milliseconds closing = limits::kCloseWait;    // a connection that ends
};

// A certificate and its private key, as PEM files: the certificate first in its file, then the
// chain that leads to a root (an ACME client's fullchain.pem), and the key (RSA or EC) alone and
// unencrypted in the other. Read by path at each load, so that a renewal that replaces the files
// or the links to them is seen at the next load.
struct TlsFiles {
  std::string certificate;
  std::string key;
};

// Loads `files` as the transport would (the chain, the key, the key matching the certificate):
// nullopt when they serve, else why not, naming the file at fault.
std::optional<std::string> check_tls_files(const TlsFiles& files);

struct TransportOptions {
  std::string host = "127.0.0.1";  // an address to listen on ("0.0.0.0", "::")
  uint16_t port = 0;               // 0: a free port, read back through `Transport::port`
  unsigned threads = 0;            // 0: one per processor
  TransportWaits waits;
  // Serves HTTPS and WSS (TLS 1.2 and 1.3) with these files; plain HTTP without.
  std::optional<TlsFiles> tls;
  // A reverse proxy on this machine is in front: for a connection from a loopback address, the
  // client is the last address of X-Forwarded-For (the one that proxy added), when it is one.
  // Connections from elsewhere keep their own address, whatever they claim.
  bool behind_proxy = false;
};

class Transport {
 public:
  // Listens at once; connections are served once `run` is called. On failure, why, as the
  // system says it ("Address already in use") or, for TLS files that do not load, as
  // `check_tls_files` says it, for the caller to put in context.
  static base::Expected<std::unique_ptr<Transport>, std::string> listen(
      const TransportOptions& options, Application& application);

  // Once `run` has returned (or when it never ran). What is left in its loops then is never run:
  // nothing more is called on the application, and a `Socket` kept after it does nothing.
  virtual ~Transport() = default;

  virtual uint16_t port() const = 0;
  // Serves until `stop`, or until SIGTERM or SIGINT (which stop it the same way). SIGHUP, while
  // it runs, calls `reload_tls` and logs its outcome in one line.
  virtual void run() = 0;
  // Reads the TLS files again: handshakes from now on use them, connections already open keep
  // theirs. On failure (a file missing or unreadable, a key that is not the certificate's), why,
  // and the files loaded before stay in use. Without TLS, does nothing. Callable from any thread.
  virtual base::Expected<void, std::string> reload_tls() = 0;
  // Stops listening, closes every WebSocket with 1001 ("going away") and every HTTP connection,
  // and makes `run` return. Callable from any thread.
  virtual void stop() = 0;
};

}  // namespace zopiru::server
