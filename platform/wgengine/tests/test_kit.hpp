#pragma once
// Shared helpers of the engine's tests: a hand-driven clock, hex, and two engines that talk
// to each other in one process.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/wgengine/engine.hpp"
#include "platform/wgengine/noise_primitives.hpp"

namespace qorb::wgengine::testing {

class ManualClock final : public Clock {
  public:
    TimePoint now() const override { return now_; }
    std::chrono::system_clock::time_point wall() const override { return wall_; }
    void advance(std::chrono::nanoseconds d) {
        now_ += d;
        wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
    }

  private:
    TimePoint now_{std::chrono::hours(1000)};
    std::chrono::system_clock::time_point wall_{std::chrono::seconds(1'700'000'000)};
};

inline std::vector<std::uint8_t> from_hex(std::string_view hex) {
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(
            static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    return out;
}
template <std::size_t N>
std::array<std::uint8_t, N> array_from_hex(std::string_view hex) {
    std::array<std::uint8_t, N> out{};
    auto v = from_hex(hex);
    std::copy_n(v.begin(), std::min(N, v.size()), out.begin());
    return out;
}
inline std::string to_hex(Bytes b) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string s;
    for (auto c : b) {
        s += digits[c >> 4];
        s += digits[c & 15];
    }
    return s;
}

inline Key filled_key(std::uint8_t byte) {
    Key k;
    k.fill(byte);
    return k;
}

// A minimal IPv4 packet (UDP protocol number, no payload semantics) of `size` bytes.
inline std::vector<std::uint8_t> ipv4_packet(std::size_t size, std::uint8_t fill = 0xab) {
    std::vector<std::uint8_t> p(size, fill);
    p[0] = 0x45;
    p[1] = 0;
    p[2] = static_cast<std::uint8_t>(size >> 8);
    p[3] = static_cast<std::uint8_t>(size);
    p[9] = 17;
    return p;
}

inline Result::Kind kind(const Result& r) {
    return r.kind;
}

// Two engines with fresh keys and a shared manual clock; the datagrams between them are
// carried by hand through `deliver`.
struct EnginePair {
    ManualClock clock;
    Key a_private = random_private_key();
    Key b_private = random_private_key();
    std::unique_ptr<Engine> a;
    std::unique_ptr<Engine> b;
    std::array<std::uint8_t, 2048> buf_a{};
    std::array<std::uint8_t, 2048> buf_b{};
    std::array<std::uint8_t, 4> a_ip{198, 18, 0, 1};
    std::array<std::uint8_t, 4> b_ip{198, 18, 0, 2};

    explicit EnginePair(std::optional<std::uint16_t> keepalive = std::nullopt,
                        std::optional<Key> psk = filled_key(7)) {
        a = make(a_private, public_key_of(b_private), psk, keepalive, 1);
        b = make(b_private, public_key_of(a_private), psk, keepalive, 2);
    }

    std::unique_ptr<Engine> make(const Key& priv, const Key& peer, std::optional<Key> psk,
                                 std::optional<std::uint16_t> keepalive, std::uint32_t index) {
        auto t = Engine::create({priv, peer, psk, keepalive, index}, clock);
        EXPECT_TRUE(t.has_value());
        return std::move(*t);
    }

    // Hands a datagram from one engine to the other and returns the receiver's result.
    Result to_b(const Result& from_a) {
        std::vector<std::uint8_t> d(from_a.packet.begin(), from_a.packet.end());
        return b->decapsulate(a_ip, d, buf_b);
    }
    Result to_a(const Result& from_b) {
        std::vector<std::uint8_t> d(from_b.packet.begin(), from_b.packet.end());
        return a->decapsulate(b_ip, d, buf_a);
    }

    // A completes a handshake as initiator; B holds a confirmed session afterwards.
    void handshake() {
        // A later initiation needs a later time stamp than the one before.
        clock.advance(std::chrono::milliseconds(1));
        Result init = a->format_handshake_initiation(buf_a, false);
        ASSERT_EQ(init.kind, Result::Kind::WriteToNetwork);
        Result response = to_b(init);
        ASSERT_EQ(response.kind, Result::Kind::WriteToNetwork);
        Result keepalive = to_a(response);
        ASSERT_EQ(keepalive.kind, Result::Kind::WriteToNetwork);
        ASSERT_EQ(to_b(keepalive).kind, Result::Kind::Done);
    }
};

}  // namespace qorb::wgengine::testing
