# The network side: HTTP/1.1 (Boost.Beast's parser) and the WebSocket over Boost.Asio, headers
# only; OpenSSL for TLS and for the WebSocket handshake's digest.
find_package(Boost 1.81 REQUIRED)
find_package(OpenSSL 3.0 REQUIRED COMPONENTS Crypto SSL)
target_link_libraries(zopiru_server_net PUBLIC Boost::headers Threads::Threads
                      PRIVATE OpenSSL::SSL OpenSSL::Crypto)
