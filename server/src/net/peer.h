// Who a connection comes from. A request's `RequestHead::peer` starts from this address; where a
// trusted proxy's forwarded address replaces it is `request_head` (http_wire.h), and only there.
#pragma once

#include <string>

#include <boost/asio/ip/tcp.hpp>

namespace zopiru::server::net {

// The connection's remote address without its port; an IPv4 client of a dual-stack socket as
// IPv4 ("127.0.0.1", not "::ffff:127.0.0.1"). Empty when the socket has none (already gone).
std::string peer_address(const boost::asio::ip::tcp::socket& socket);

}  // namespace zopiru::server::net
