/*
 * Brings socket endpoints and address text to one textual form, folding IPv4-mapped IPv6 addresses
 * back to IPv4, so that peer strings compare alike and loopback checks see the same address
 * whatever the socket family.
 */
#include "peer.h"

namespace zopiru::server::net {

namespace peer_detail {

boost::asio::ip::address unmapped(boost::asio::ip::address address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6());
  }
  return address;
}

}  // namespace peer_detail

std::string peer_address(const boost::asio::ip::tcp::socket& socket) {
  boost::system::error_code ec;
  const auto endpoint = socket.remote_endpoint(ec);
  // A peer already gone gives an empty string rather than an exception.
  if (ec) return {};
  return peer_detail::unmapped(endpoint.address()).to_string();
}

std::optional<std::string> normal_address(std::string_view text) {
  boost::system::error_code ec;
  const auto address = boost::asio::ip::make_address(text, ec);
  // A scope ("fe80::1%eth0") names this machine's interface, not a client.
  if (ec || (address.is_v6() && address.to_v6().scope_id() != 0)) return std::nullopt;
  return peer_detail::unmapped(address).to_string();
}

bool is_loopback(std::string_view address) {
  boost::system::error_code ec;
  const auto parsed = boost::asio::ip::make_address(address, ec);
  return !ec && peer_detail::unmapped(parsed).is_loopback();
}

}  // namespace zopiru::server::net
