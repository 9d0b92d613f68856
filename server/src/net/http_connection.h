// One HTTP/1.1 connection, on its worker's thread: requests read one at a time (a head within
// its bound, `plan`, the body within its bound and size, `handle`), each answered in turn, the
// connection kept alive between them; or, once, the switch to a WebSocket.
//
// Whatever the client sends after a request's end waits, unread, until that request is
// answered: answers leave in the order of the requests.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "wake.h"
#include "worker.h"
#include "zopiru/server/transport.h"

namespace zopiru::server::net {

template <class Stream>
class HttpConnection final : public std::enable_shared_from_this<HttpConnection<Stream>>,
                             public Tracked {
 public:
  HttpConnection(Worker& worker, Stream stream, std::string peer);

  void start();
  void shut_down() override { end(); }
  void abandon() override {}
  void on_wake();
  // The application's answer to the request under way; ignored once the connection has ended.
  void respond(Response response);

 private:
  enum class Phase : uint8_t { kIdle, kHead, kBody, kHandling, kAnswering, kLingering, kEnded };
  using Parser = boost::beast::http::request_parser<boost::beast::http::string_body>;

  bool reading() const;
  void next_request();
  void read();
  void wait();
  void consume(std::string_view bytes);
  std::size_t parse(std::string_view bytes);
  void on_head(std::string_view rest);
  void upgrade(std::string_view rest);
  void on_body();
  void refuse(int status, std::string_view text);
  void answer(Response response, bool close);
  void on_answered(const boost::system::error_code& ec);
  void linger();
  void deadline(std::chrono::milliseconds wait);
  void end();

  Worker& worker_;
  Stream stream_;
  Wake wake_;
  std::string peer_;
  Phase phase_ = Phase::kIdle;
  Clock::time_point deadline_ = kNever;
  std::optional<Parser> parser_;
  std::string pending_;  // read, not parsed yet: a head in pieces, or the next request
  RequestHead head_;
  bool keep_alive_ = false;
  bool head_request_ = false;
  std::size_t head_size_ = 0;  // of the request under way, read so far
  bool close_after_ = false;
  Response too_large_;
  std::string out_head_;
  std::string out_body_;
};

}  // namespace zopiru::server::net
