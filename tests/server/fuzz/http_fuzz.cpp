// One HTTP/1.1 connection of the transport given a client's stream of arbitrary bytes: requests
// kept alive one after another, bodies by length or in chunks, refusals, and the switch to a
// WebSocket with what follows read as frames. Input: [cuts][body bound] then the stream; `cuts`
// chooses how the stream arrives (pieces.h), `body bound` what the application lets a body
// have.
//
// The connection is the transport's own (HttpConnection, WsSession), over an in-memory stream
// in place of TCP, on a worker whose loop runs here until nothing is left to do. Beyond not
// crashing:
// - every head the application sees is within the head's bound, its target in origin form;
// - every body it is handed is within the bound it gave, as long as its Content-Length says;
// - the same stream, whole or cut, makes the same calls on the application and the same answers
//   up to a switch to the WebSocket (after it, what our own frames are can differ, since pongs
//   go out as writes complete), but for a last refusal (before_last_refusal);
// - once the client's end is read the connection ends, and its socket tells the application.
//
// The connection's and the session's code are templates over the stream; their definitions
// are compiled here for this stream, with the rest of the network part beside them (CMake).
#include "http_connection.cpp"  // NOLINT(bugprone-suspicious-include)
#include "ws_session.cpp"       // NOLINT(bugprone-suspicious-include)

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/post.hpp>

#include "pieces.h"
#include "zopiru/server/limits.h"

namespace http_fuzz {

using namespace zopiru::server;
using namespace zopiru::server::net;
using namespace std::chrono_literals;

// What the client sends, as it arrives, and what the server wrote back.
struct Wire {
  boost::asio::io_context& context;
  std::vector<std::string_view> pieces;
  std::size_t next = 0;  // the piece under way
  std::size_t taken = 0;  // of it
  std::string written;
  bool closed = false;
};

// TcpStream's shape (tcp_stream.h) over a Wire: each read takes what is left of one piece, and
// once every piece is read the client's end follows.
class MemoryStream {
 public:
  explicit MemoryStream(std::shared_ptr<Wire> wire) : wire_(std::move(wire)) {}

  auto executor() { return wire_->context.get_executor(); }

  template <class Handler>
  void wait_readable(Handler&& handler) {
    boost::asio::post(wire_->context,
                      [wire = wire_, handler = std::forward<Handler>(handler)]() mutable {
                        handler(wire->closed ? boost::asio::error::operation_aborted
                                             : boost::system::error_code());
                      });
  }

  std::size_t read_some(std::span<char> into, boost::system::error_code& ec) {
    Wire& w = *wire_;
    ec = {};
    if (w.closed) {
      ec = boost::asio::error::bad_descriptor;
      return 0;
    }
    if (w.next == w.pieces.size()) {
      ec = boost::asio::error::eof;
      return 0;
    }
    const std::string_view piece = w.pieces[w.next].substr(w.taken);
    const std::size_t n = std::min(piece.size(), into.size());
    std::memcpy(into.data(), piece.data(), n);
    w.taken += n;
    if (w.taken == w.pieces[w.next].size()) {
      ++w.next;
      w.taken = 0;
    }
    return n;
  }

  template <class Buffers, class Handler>
  void write(const Buffers& buffers, Handler&& handler) {
    std::size_t total = 0;
    if (!wire_->closed) {
      for (const boost::asio::const_buffer& b : buffers) {
        wire_->written.append(static_cast<const char*>(b.data()), b.size());
        total += b.size();
      }
    }
    boost::system::error_code ec;
    if (wire_->closed) ec = boost::asio::error::bad_descriptor;
    boost::asio::post(wire_->context,
                      [ec, total, handler = std::forward<Handler>(handler)]() mutable {
                        handler(ec, total);
                      });
  }

  void shutdown_send() {}
  void close() {
    if (wire_) wire_->closed = true;  // a moved-from TcpStream closes nothing either
  }

 private:
  std::shared_ptr<Wire> wire_;
};

// What the application was asked, in order.
struct Log {
  std::vector<std::string> calls;
  int opened = 0;
  int closed = 0;
};

struct Echo final : SocketEvents {
  Echo(std::shared_ptr<Socket> socket, Log& log) : socket(std::move(socket)), log(log) {}
  void text(std::string frame) override {
    log.calls.push_back("text " + frame);
    socket->send(std::move(frame));
  }
  void closed() override { ++log.closed; }
  std::shared_ptr<Socket> socket;
  Log& log;
};

void check_head(const RequestHead& head) {
  std::size_t size = head.method.size() + head.target.size();
  for (const Header& h : head.headers) size += h.name.size() + h.value.size();
  if (size > limits::kHeadMax) abort();
  if (head.target.empty() || head.target.front() != '/') abort();
}

std::string describe(const RequestHead& head) {
  std::string out = head.method + " " + head.target;
  for (const Header& h : head.headers) {
    out.append(" [").append(h.name).append(": ").append(h.value).append("]");
  }
  return out;
}

// GET, HEAD and OPTIONS answered at once; any other method has its body read, within the
// input's bound. Upgrades accepted at /ws; each text echoed.
class App final : public Application {
 public:
  Log* log = nullptr;
  std::size_t max_body = 0;

  Plan plan(const RequestHead& head) override {
    check_head(head);
    log->calls.push_back("plan " + describe(head));
    if (head.method == "GET" || head.method == "HEAD") return Response{200, {}, "here", false};
    if (head.method == "OPTIONS") return Response{204, {{"Allow", "GET"}}, "", false};
    return ReadBody{max_body, Response{413, {}, "too large", false}};
  }

  void handle(Request request, Respond respond) override {
    if (request.body.size() > max_body) abort();
    const std::string* length = request.head.header("Content-Length");
    if (length && !request.head.header("Transfer-Encoding") &&
        length->find_first_not_of("0123456789") == std::string::npos) {
      const std::size_t digits = length->find_first_not_of('0');  // "09" is nine bytes
      if (std::to_string(request.body.size()) !=
          (digits == std::string::npos ? "0" : length->substr(digits))) {
        abort();
      }
    }
    log->calls.push_back("handle " + request.head.target + " " + request.body);
    respond(Response{200, {}, std::to_string(request.body.size()), false});
  }

  std::optional<Response> upgrade(const RequestHead& head) override {
    check_head(head);
    log->calls.push_back("upgrade " + describe(head));
    if (head.target == "/ws") return std::nullopt;
    return Response{404, {}, "not here", false};
  }

  std::shared_ptr<SocketEvents> opened(const RequestHead&,
                                       std::shared_ptr<Socket> socket) override {
    log->calls.push_back("opened");
    ++log->opened;
    return std::make_shared<Echo>(std::move(socket), *log);
  }
};

struct Served {
  App app;
  std::shared_ptr<Worker> worker;
  Served() {
    TransportWaits waits;  // none comes due while an input runs
    waits.idle = waits.head = waits.body = waits.answer = waits.message = waits.ping =
        waits.closing = 24h;
    worker = std::make_shared<Worker>(app, waits, /*behind_proxy=*/false);
  }
};

Served& served() {
  static Served* s = new Served;
  return *s;
}

struct Outcome {
  Log log;
  std::string written;
};

void serve(std::vector<std::string_view> pieces, std::size_t max_body, Outcome& out) {
  Served& s = served();
  s.app.log = &out.log;
  s.app.max_body = max_body;
  auto wire = std::make_shared<Wire>(Wire{s.worker->context(), std::move(pieces), 0, 0, {}, false});
  std::weak_ptr<void> connection_left;
  {
    auto connection =
        std::make_shared<HttpConnection<MemoryStream>>(*s.worker, MemoryStream(wire), "192.0.2.7");
    connection_left = connection;
    connection->start();
  }
  s.worker->context().poll();
  // The client's end was read: nothing may be left waiting, nothing kept.
  if (!connection_left.expired() || !wire->closed) abort();
  if (out.log.opened != out.log.closed) abort();
  out.written = std::move(wire->written);
  s.app.log = nullptr;
}

// The answers up to the switch to the WebSocket, if any, with their dates blotted out.
std::string http_answers(std::string written) {
  const std::size_t switched = written.find("HTTP/1.1 101 ");
  if (switched != std::string::npos) {
    const std::size_t end = written.find("\r\n\r\n", switched);
    written.resize(end == std::string::npos ? written.size() : end + 4);
  }
  static constexpr std::string_view kDate = "\r\nDate: ";
  for (std::size_t at = written.find(kDate); at != std::string::npos;
       at = written.find(kDate, at + 1)) {
    const std::size_t from = at + kDate.size();
    const std::size_t end = written.find("\r\n", from);
    written.replace(from, (end == std::string::npos ? written.size() : end) - from, "D");
  }
  return written;
}

// The answers but a refusal at their end. A malformed request that the client's end cuts short
// may be refused or not, and for one reason or another, depending on how much of it came at
// once: the parser looks at a start line again only once the head's end is there, and counts a
// chunk's size against the bound each time it reads its line again. What came before it, and
// every call on the application, must not depend on the cuts.
std::string_view before_last_refusal(std::string_view answers) {
  const std::size_t last = answers.rfind("HTTP/1.1 ");
  if (last == std::string_view::npos) return answers;
  const std::string_view status = answers.substr(last + 9, 4);
  if (status == "400 " || status == "413 " || status == "431 ") return answers.substr(0, last);
  return answers;
}

}  // namespace http_fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace http_fuzz;
  if (size < 2) return 0;
  const std::string_view stream(reinterpret_cast<const char*>(data) + 2, size - 2);
  const std::size_t max_body = data[1] < 255 ? data[1] * 4u : limits::kJsonMax;

  std::vector<std::string_view> cut;
  zopiru::server::fuzz::Pieces pieces(data[0]);
  for (std::size_t at = 0; at < stream.size();) {
    const std::size_t n = pieces.next(stream.substr(at));
    cut.push_back(stream.substr(at, n));
    at += n;
  }
  Outcome in_pieces;
  serve(std::move(cut), max_body, in_pieces);
  if (data[0] % 8 == 7 || stream.empty()) return 0;  // it came whole
  Outcome whole;
  serve({stream}, max_body, whole);
  if (in_pieces.log.calls != whole.log.calls ||
      before_last_refusal(http_answers(in_pieces.written)) !=
          before_last_refusal(http_answers(whole.written))) {
    for (const Outcome* o : {&in_pieces, &whole}) {
      std::fprintf(stderr, "---- %s\n", o == &whole ? "whole" : "in pieces");
      for (const std::string& call : o->log.calls) std::fprintf(stderr, "%s\n", call.c_str());
      std::fprintf(stderr, "%s\n", http_answers(o->written).c_str());
    }
    abort();
  }
  return 0;
}
