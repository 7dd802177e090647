#pragma once
// Loopback ports for tests that start servers.
#include <boost/asio.hpp>

namespace pellora::test {

// A loopback port nobody listens on right now.
inline int free_port() {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    return a.local_endpoint().port();
}

// Whether something accepts TCP connections on 127.0.0.1:`port`.
inline bool port_takes_connections(int port) {
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket s(io);
    boost::system::error_code ec;
    s.connect({boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)}, ec);
    return !ec;
}

}  // namespace pellora::test
