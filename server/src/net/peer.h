// Who a connection comes from. A request's `RequestHead::peer` starts from this address; where a
// trusted proxy's forwarded address replaces it is `request_head` (http_wire.h), and only there.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>

namespace zopiru::server::net {

// The connection's remote address without its port; an IPv4 client of a dual-stack socket as
// IPv4 ("127.0.0.1", not "::ffff:127.0.0.1"). Empty when the socket has none (already gone).
std::string peer_address(const boost::asio::ip::tcp::socket& socket);

// `text` as an address in the same form, when it is a bare IPv4 or IPv6 address (no port, no
// brackets, no name); nullopt otherwise.
std::optional<std::string> normal_address(std::string_view text);

// Whether `address` (as above) is a loopback one: 127.0.0.0/8 or ::1.
bool is_loopback(std::string_view address);

}  // namespace zopiru::server::net
