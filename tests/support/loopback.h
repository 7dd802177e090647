#pragma once
// Loopback ports for tests that start servers.
#include <random>

#include <boost/asio.hpp>

namespace pellora::test {

// A loopback port nobody listens on right now, taken below the kernel's range of ephemeral
// ports (32768 and up on Linux): a port from that range can be given to any process's outgoing
// connection between this check and the test's own bind, which made a receiver's start fail now
// and then with "already in use".
inline int free_port() {
    static std::mt19937 random{std::random_device{}()};
    std::uniform_int_distribution<int> below_ephemeral(20000, 32767);
    boost::asio::io_context io;
    for (int tries = 0; tries < 200; ++tries) {
        const int port = below_ephemeral(random);
        boost::asio::ip::tcp::acceptor a(io);
        boost::system::error_code ec;
        a.open(boost::asio::ip::tcp::v4(), ec);
        a.bind({boost::asio::ip::make_address("0.0.0.0"), static_cast<unsigned short>(port)}, ec);
        if (!ec) {
            return port;
        }
    }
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
