// Hostile bytes: frames of every message kind with random bytes flipped, cut, or spliced.
// The reader must never crash or over-read (run under ASan/UBSan to see), must consume
// exactly what it reports, and anything it does accept must survive a re-encoding.
#include <gtest/gtest.h>

#include <random>

#include "common/json.hpp"
#include "transport/frame.hpp"
#include "transport/message_json.hpp"
#include "transport/tests/test_values.hpp"

namespace qorb::transport {
namespace {

std::vector<std::uint8_t> mutate(std::vector<std::uint8_t> bytes, std::mt19937& rng) {
    switch (rng() % 4) {
        case 0:  // flip a few bytes, the length field included
            for (int n = 1 + rng() % 3; n > 0 && !bytes.empty(); --n)
                bytes[rng() % bytes.size()] = static_cast<std::uint8_t>(rng());
            break;
        case 1:  // cut
            bytes.resize(rng() % (bytes.size() + 1));
            break;
        case 2:  // insert a byte
            bytes.insert(bytes.begin() + static_cast<long>(rng() % (bytes.size() + 1)),
                         static_cast<std::uint8_t>(rng()));
            break;
        default:  // drop a byte from the body, length left as it was
            if (bytes.size() > 8)
                bytes.erase(bytes.begin() + 8 + static_cast<long>(rng() % (bytes.size() - 8)));
            break;
    }
    return bytes;
}

TEST(Mutation, FrameReaderStaysSoundOnMutatedFrames) {
    std::mt19937 rng(1214);
    testing::Generator gen(99);
    int accepted = 0, refused = 0;
    for (int i = 0; i < 20000; ++i) {
        std::vector<std::uint8_t> frame;
        encode_frame(gen.message(), frame);
        auto bytes = mutate(std::move(frame), rng);

        ByteBuffer in;
        in.append(bytes);
        // Bounded: every round either consumes a frame or stops.
        for (int round = 0; round < 4; ++round) {
            const auto before = in.size();
            auto decoded = decode_frame(in);
            if (!decoded) {
                ++refused;
                break;
            }
            if (!decoded->has_value()) {
                ASSERT_EQ(in.size(), before) << "need-more must not consume";
                break;
            }
            ++accepted;
            std::vector<std::uint8_t> again;
            encode_frame(**decoded, again);
            ByteBuffer check;
            check.append(again);
            auto back = decode_frame(check);
            ASSERT_TRUE(back.has_value() && back->has_value());
            ASSERT_EQ(**back, **decoded);
        }
    }
    // Both outcomes must actually be exercised for the test to mean anything.
    EXPECT_GT(accepted, 1000);
    EXPECT_GT(refused, 1000);
}

TEST(Mutation, JsonReadersStaySoundOnMutatedText) {
    std::mt19937 rng(5);
    const std::string config = to_json(testing::sample_config()).dump();
    const std::string filters = to_json(DnsFilters{true, false, true, false, true, false}).dump();
    int read = 0;
    for (int i = 0; i < 5000; ++i) {
        for (const auto* base : {&config, &filters}) {
            std::vector<std::uint8_t> bytes(base->begin(), base->end());
            bytes = mutate(std::move(bytes), rng);
            std::string text(bytes.begin(), bytes.end());
            auto c = parse_vpn_config(text);
            auto f = parse_dns_filters(text);
            if (c) {
                ++read;
                ASSERT_EQ(parse_vpn_config(to_json(*c).dump()), *c) << text;
            }
            if (f) {
                ASSERT_EQ(parse_dns_filters(to_json(*f).dump()), *f) << text;
            }
        }
    }
    EXPECT_GT(read, 0);
}

}  // namespace
}  // namespace qorb::transport
