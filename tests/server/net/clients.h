// The tests' clients. `RawClient` writes bytes exactly as a test gives them (slowly, broken,
// too many) and reads what comes back; `WsClient` is Boost.Beast's WebSocket client, a second
// implementation that ours must get along with.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

namespace zopiru::server::net_test {

using std::chrono::milliseconds;

struct Answer {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

struct ServerFrame {
  uint8_t opcode = 0;
  std::string payload;
};

// A client frame: `first` is the first byte (FIN, RSV, opcode); masked with a fixed key unless
// told otherwise; `announced` overrides the length it claims.
inline std::string client_frame(uint8_t first, std::string_view payload, bool masked = true,
                                std::optional<uint64_t> announced = std::nullopt) {
  const uint64_t length = announced.value_or(payload.size());
  std::string out(1, static_cast<char>(first));
  const char mask_bit = masked ? static_cast<char>(0x80) : 0;
  if (length < 126) {
    out += static_cast<char>(mask_bit | static_cast<char>(length));
  } else if (length <= 0xffff) {
    out += static_cast<char>(mask_bit | 126);
    out += static_cast<char>(length >> 8);
    out += static_cast<char>(length);
  } else {
    out += static_cast<char>(mask_bit | 127);
    for (int k = 7; k >= 0; --k) out += static_cast<char>(length >> (8 * k));
  }
  const char key[4] = {0x11, 0x22, 0x33, 0x44};
  if (masked) out.append(key, 4);
  for (std::size_t i = 0; i < payload.size(); ++i) {
    out += masked ? static_cast<char>(payload[i] ^ key[i & 3]) : payload[i];
  }
  return out;
}

inline std::string upgrade_request(std::string_view path, std::string_view extra = "") {
  std::string out = "GET ";
  out.append(path).append(
      " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n");
  out.append(extra).append("\r\n");
  return out;
}

class RawClient {
 public:
  // `receive_buffer`: a small one keeps the system from taking in much more than the test reads.
  explicit RawClient(uint16_t port, int receive_buffer = 0)
      : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    if (receive_buffer) {
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      throw std::runtime_error("cannot connect");
    }
    timeval wait{5, 0};  // a send to a server that reads nothing gives up
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
  }
  virtual ~RawClient() { ::close(fd_); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  // Writes all of `bytes`; false once the server has closed.
  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = write_some(bytes.data(), bytes.size());
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Reads until `enough(received)`; false when the connection ended or `patience` ran out first.
  bool read_until(const std::function<bool(const std::string&)>& enough,
                  milliseconds patience = milliseconds(5000)) {
    const auto end = std::chrono::steady_clock::now() + patience;
    while (!enough(received)) {
      if (ended_) return false;
      const auto left =
          std::chrono::duration_cast<milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (!buffered() && ::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[65536];
      const ssize_t n = read_some(chunk, sizeof chunk);
      if (n == kNothingYet) continue;
      if (n <= 0)
        ended_ = true;
      else
        received.append(chunk, static_cast<std::size_t>(n));
    }
    return true;
  }

  // True when the server ends the connection within `patience`.
  bool ends_within(milliseconds patience) {
    read_until([](const std::string&) { return false; }, patience);
    return ended_;
  }

  // Takes the next HTTP answer from what came (HEAD's has no body).
  std::optional<Answer> answer(milliseconds patience = milliseconds(5000),
                               bool head_request = false) {
    std::size_t head_end = 0;
    if (!read_until([&](const std::string& r) { return (head_end = r.find("\r\n\r\n")) != r.npos; },
                    patience)) {
      return std::nullopt;
    }
    Answer a;
    const std::string head = received.substr(0, head_end);
    a.status = std::stoi(head.substr(9, 3));
    for (std::size_t at = head.find("\r\n"); at != std::string::npos;) {
      const std::size_t next = head.find("\r\n", at + 2);
      const std::string line =
          head.substr(at + 2, next == std::string::npos ? std::string::npos : next - at - 2);
      const std::size_t colon = line.find(':');
      std::string name = line.substr(0, colon);
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      a.headers[name] = line.substr(colon + 2);
      at = next;
    }
    std::size_t length = 0;
    if (!head_request && a.headers.count("content-length")) {
      length = std::stoul(a.headers["content-length"]);
    }
    const std::size_t total = head_end + 4 + length;
    if (!read_until([&](const std::string& r) { return r.size() >= total; }, patience)) {
      return std::nullopt;
    }
    a.body = received.substr(head_end + 4, length);
    received.erase(0, total);
    return a;
  }

  // Takes the next frame the server sent (after its switching answer was taken).
  std::optional<ServerFrame> frame(milliseconds patience = milliseconds(5000)) {
    std::size_t head = 0;
    uint64_t length = 0;
    auto whole = [&](const std::string& r) {
      if (r.size() < 2) return false;
      const uint8_t len7 = static_cast<uint8_t>(r[1]) & 0x7f;
      head = len7 == 126 ? 4 : len7 == 127 ? 10 : 2;
      if (r.size() < head) return false;
      length = len7;
      if (len7 >= 126) {
        length = 0;
        for (std::size_t k = 2; k < head; ++k) length = length << 8 | static_cast<uint8_t>(r[k]);
      }
      return r.size() >= head + length;
    };
    if (!read_until(whole, patience)) return std::nullopt;
    ServerFrame f{static_cast<uint8_t>(received[0] & 0x0f), received.substr(head, length)};
    received.erase(0, head + length);
    return f;
  }

  // Reads frames until the server's close frame: its code (1005 when it has none); 1006 when
  // the connection ended without one; 0 when `patience` ran out.
  int close_code(milliseconds patience = milliseconds(5000)) {
    const auto end = std::chrono::steady_clock::now() + patience;
    for (;;) {
      const auto left =
          std::chrono::duration_cast<milliseconds>(end - std::chrono::steady_clock::now());
      auto f = frame(std::max(left, milliseconds(1)));
      if (!f) return ended_ ? 1006 : 0;
      if (f->opcode != 8) continue;
      if (f->payload.size() < 2) return 1005;
      return static_cast<uint8_t>(f->payload[0]) << 8 | static_cast<uint8_t>(f->payload[1]);
    }
  }

  std::string received;

 protected:
  // The bytes on the wire; a TLS client (tls_clients.h) puts its layer here. A read may find
  // nothing for the caller in what the socket had (a TLS record of the layer's own).
  static constexpr ssize_t kNothingYet = -2;
  virtual ssize_t write_some(const char* bytes, std::size_t size) {
    return ::send(fd_, bytes, size, MSG_NOSIGNAL);
  }
  virtual ssize_t read_some(char* into, std::size_t size) { return ::recv(fd_, into, size, 0); }
  // Bytes already taken from the socket and not read yet: no need to wait for the socket.
  virtual bool buffered() const { return false; }
  int fd() const { return fd_; }

 private:
  int fd_;
  bool ended_ = false;
};

// Beast's client: it answers pings while a read is pending, as a browser does.
class WsClient {
 public:
  explicit WsClient(uint16_t port, const std::string& path = "/ws") : ws_(context_) {
    namespace asio = boost::asio;
    boost::beast::get_lowest_layer(ws_).connect(
        asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    ws_.handshake("127.0.0.1", path);
    read_next();
  }

  void send(const std::string& text, bool binary = false) {
    ws_.binary(binary);
    bool done = false;
    ws_.async_write(boost::asio::buffer(text),
                    [&](const boost::system::error_code&, std::size_t) { done = true; });
    run_until([&] { return done; }, milliseconds(10000));
  }

  // A message in several frames.
  void send_fragments(const std::vector<std::string>& parts) {
    ws_.binary(false);
    for (std::size_t i = 0; i < parts.size(); ++i) {
      bool done = false;
      ws_.async_write_some(i + 1 == parts.size(), boost::asio::buffer(parts[i]),
                           [&](const boost::system::error_code&, std::size_t) { done = true; });
      run_until([&] { return done; }, milliseconds(5000));
    }
  }

  // The next text from the server, if one comes within `patience`.
  std::optional<std::string> receive(milliseconds patience = milliseconds(5000)) {
    run_until([&] { return !messages_.empty() || ended_; }, patience);
    if (messages_.empty()) return std::nullopt;
    std::string message = std::move(messages_.front());
    messages_.pop_front();
    return message;
  }

  // The server's close code once it closes (1006 if it dropped the connection without one); 0
  // while it is still open after `patience`.
  int close_code(milliseconds patience = milliseconds(5000)) {
    run_until([&] { return ended_; }, patience);
    return ended_ ? code_ : 0;
  }

  // Reads (and answers pings) for `time`: true if the socket is still open.
  bool stays_open(milliseconds time) {
    run_until([] { return false; }, time);
    return !ended_;
  }

 private:
  void read_next() {
    ws_.async_read(buffer_, [this](const boost::system::error_code& ec, std::size_t) {
      if (ec) {
        ended_ = true;
        code_ = ec == boost::beast::websocket::error::closed ? ws_.reason().code : 1006;
        return;
      }
      messages_.push_back(boost::beast::buffers_to_string(buffer_.data()));
      buffer_.consume(buffer_.size());
      read_next();
    });
  }

  void run_until(const std::function<bool()>& done, milliseconds patience) {
    const auto end = std::chrono::steady_clock::now() + patience;
    while (!done()) {
      if (context_.stopped()) context_.restart();
      if (context_.run_one_until(end) == 0 && std::chrono::steady_clock::now() >= end) return;
      if (context_.stopped() && !done()) return;  // nothing left to run
    }
  }

  boost::asio::io_context context_;
  boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws_;
  boost::beast::flat_buffer buffer_;
  std::deque<std::string> messages_;
  bool ended_ = false;
  int code_ = 0;
};

}  // namespace zopiru::server::net_test
