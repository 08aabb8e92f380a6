// The listening socket: one socket for IPv4 and IPv6, and a port in use told in start-up's
// words, the attempt leaving no descriptor behind.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "shared/distribution/listener.hpp"
#include "support/files.hpp"
#include "support/stream_sockets.hpp"

namespace kavra {
namespace {

using namespace kavra::testing;

// The tests open their first socket with port 0, which leaves the choice to the kernel, so the
// real port has to be read back. The address is read in its IPv6 form and the port turned from
// network to host byte order.
std::uint16_t portOf(const UniqueFd& socket) {
    sockaddr_in6 address{};
    socklen_t length = sizeof address;
    ::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin6_port);
}

TEST(Listener, TakesIPv4AndIPv6OnOneNonBlockingSocket) {
    ListenResult listening = openListener(0);
    ASSERT_TRUE(listening.socket) << listening.error.value_or(Error{});
    EXPECT_TRUE(listening.protocol == boost::asio::ip::tcp::v6());
    EXPECT_NE(::fcntl(listening.socket.get(), F_GETFL) & O_NONBLOCK, 0);
    EXPECT_NE(::fcntl(listening.socket.get(), F_GETFD) & FD_CLOEXEC, 0);
    const std::uint16_t port = portOf(listening.socket);
    for (const char* host : {"127.0.0.1", "::1"}) {
        const int viewer = connectTo(host, port);
        EXPECT_GE(viewer, 0) << host;
        // On a non-blocking socket this returns -1 at once if no connection is queued, so the
        // client has to connect first.
        const int accepted = ::accept(listening.socket.get(), nullptr, nullptr);
        EXPECT_GE(accepted, 0) << host;
        ::close(accepted);
        ::close(viewer);
    }
}

TEST(Listener, APortInUseIsToldAndLeavesNoDescriptor) {
    ListenResult first = openListener(0);
    ASSERT_TRUE(first.socket) << first.error.value_or(Error{});
    const std::uint16_t port = portOf(first.socket);
    // Counted while the first socket is open, so a higher count after the failed attempt means
    // that attempt kept a descriptor.
    const std::size_t open = openDescriptors().size();
    ListenResult second = openListener(port);
    EXPECT_FALSE(second.socket);
    ASSERT_TRUE(second.error);
    EXPECT_EQ(second.error->text, "listen tcp :" + std::to_string(port) + ": bind: address already in use");
    EXPECT_EQ(openDescriptors().size(), open);
}

}  // namespace
}  // namespace kavra
