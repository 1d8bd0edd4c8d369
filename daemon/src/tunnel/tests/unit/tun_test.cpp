#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include "daemon/src/tunnel/tun_device.hpp"
#include "runtime/runtime.hpp"
#include "runtime/testing/waits.hpp"

namespace qorb::daemon::tunnel {
namespace {

using Quad = std::array<std::uint8_t, 4>;

// Dereferences the parse result, so only valid address literals may be passed.
InterfaceAddress addr(const char* ip, std::uint8_t prefix) {
    return {*common::IpAddr::parse(ip), prefix};
}

TEST(TunSettings, PrimaryAddressGivesTheDeviceConfiguration) {
    struct Case {
        InterfaceAddress primary;
        Quad address, netmask, destination;
    } cases[] = {
        {addr("10.66.0.2", 32), {10, 66, 0, 2}, {255, 255, 255, 255}, {10, 66, 0, 1}},
        {addr("10.64.0.5", 16), {10, 64, 0, 5}, {255, 255, 0, 0}, {10, 64, 0, 1}},
        {addr("10.64.0.5", 0), {10, 64, 0, 5}, {0, 0, 0, 0}, {10, 64, 0, 1}},
        {addr("192.168.7.9", 25), {192, 168, 7, 9}, {255, 255, 255, 128}, {192, 168, 7, 1}},
        // IPv6: an IPv4 placeholder, one host alone; the real address follows through ifconfig.
        {addr("fd00::2", 64), {10, 0, 0, 1}, {255, 255, 255, 255}, {10, 0, 0, 1}},
    };
    for (const auto& c : cases) {
        auto s = tun_settings_for(c.primary, 1420);
        ASSERT_TRUE(s.has_value()) << c.primary.ip.to_string();
        EXPECT_EQ(s->name, "qorb0");
        EXPECT_EQ(s->mtu, 1420);
        EXPECT_TRUE(s->up);
        EXPECT_EQ(s->address, c.address) << c.primary.ip.to_string();
        EXPECT_EQ(s->netmask, c.netmask) << c.primary.ip.to_string();
        EXPECT_EQ(s->destination, c.destination) << c.primary.ip.to_string();
    }
}

// Prefixes one past each family's width (33 and 129) must fail with the exact message text.
TEST(TunSettings, PrefixBeyondTheFamilyIsInvalidConfiguration) {
    EXPECT_EQ(tun_settings_for(addr("10.0.0.2", 33), 1420).error().text(),
              "Invalid configuration: Invalid IPv4 prefix length: 33 (must be 0-32)");
    EXPECT_EQ(tun_settings_for(addr("fd00::2", 129), 1420).error().text(),
              "Invalid configuration: Invalid IPv6 prefix length: 129 (must be 0-128)");
}

// SOCK_SEQPACKET keeps message boundaries, so two sends of 1420 and 40 bytes must come back as two
// reads of those sizes, even though the 2048-byte buffer could hold both.
TEST(TunDevice, KeepsPacketBoundariesBothWays) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
    runtime::Runtime rt(1);
    auto dev = TunDevice::adopt(rt.executor(), fds[0], "utun9");
    EXPECT_EQ(dev.name(), "utun9");

    std::vector<std::uint8_t> a(1420, 0x45), b(40, 0x60);
    ASSERT_EQ(::send(fds[1], a.data(), a.size(), 0), 1420);
    ASSERT_EQ(::send(fds[1], b.data(), b.size(), 0), 40);
    std::array<std::uint8_t, 2048> buf{};
    auto first = qorb::runtime::testing::start(rt, dev.read(buf)).get();
    EXPECT_EQ(first, 1420u);
    auto second = qorb::runtime::testing::start(rt, dev.read(buf)).get();
    EXPECT_EQ(second, 40u);

    auto ec = qorb::runtime::testing::start(rt, dev.write(b)).get();
    EXPECT_FALSE(ec);
    std::array<std::uint8_t, 2048> got{};
    // The write must arrive as one 40-byte message.
    EXPECT_EQ(::recv(fds[1], got.data(), got.size(), 0), 40);
    ::close(fds[1]);
}

}  // namespace
}  // namespace qorb::daemon::tunnel
