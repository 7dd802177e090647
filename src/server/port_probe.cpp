/*
 * Tries the port the way a listener would: open, make exclusive, bind, listen. One error code runs
 * through these steps, so the first failure skips the rest and becomes the answer.
 */
#include "server/port_probe.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>

#include "support/platform/sockets.h"

namespace pellora {

PortProbe probe_notification_port(int port) {
    PortProbe result;
    // Port 0 must be refused here, because bind would take it as a request for some free port and
    // succeed. An out-of-range port leaves taken false.
    if (port < 1 || port > 65535) {
        result.problem = "port " + std::to_string(port) + " is out of range";
        return result;
    }
    namespace asio = boost::asio;
    using asio::ip::tcp;
    asio::io_context io;
    tcp::acceptor acceptor(io);
    boost::system::error_code ec;
    acceptor.open(tcp::v4(), ec);
    if (!ec) {
        if (const int error =
                make_listener_exclusive(static_cast<std::uintptr_t>(acceptor.native_handle()))) {
            ec.assign(error, boost::system::system_category());
        }
    }
    if (!ec) {
        acceptor.bind(tcp::endpoint(asio::ip::address_v4::any(), static_cast<unsigned short>(port)),
                      ec);
    }
    if (!ec) {
        acceptor.listen(5, ec);
    }
    boost::system::error_code ignored;
    // Closing reports into its own error code, so the failure kept in ec survives for the result
    // below.
    acceptor.close(ignored);
    if (ec) {
        result.taken = means_port_taken(ec.value());
        result.problem = ec.message();
        return result;
    }
    result.free = true;
    return result;
}

}  // namespace pellora
