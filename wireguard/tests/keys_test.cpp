/*
 * Checks that key decoding accepts only exactly padded standard base64 text of a 32-byte key. Text
 * that is not valid base64 fails with a Base64 error, while valid base64 of the wrong length fails
 * with InvalidKeyLength.
 */
#include "wireguard/keys.hpp"

#include <gtest/gtest.h>

namespace qorb::wireguard {
namespace {

TEST(DecodeKey, AcceptsOnlyCanonicalThirtyTwoByteKeys) {
    const std::string good = "YI4ve5w9tB1rsTUd3BdTZgQHnPpRp2ClAr8xvxI5HG8=";
    struct Case {
        std::string text;
        std::optional<TunnelError::Kind> error;
    } cases[] = {
        {good, std::nullopt},
        {good.substr(0, 43), TunnelError::Kind::Base64},  // padding missing
        {" " + good, TunnelError::Kind::Base64},          // leading blank
        {good + "\n", TunnelError::Kind::Base64},         // trailing text
        {"YI4ve5w9tB1rsTUd3BdTZgQHnPpRp2ClAr8xvxI5HG9=", TunnelError::Kind::Base64},  // unused bits
        {"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", TunnelError::Kind::InvalidKeyLength},
        {"AAAA", TunnelError::Kind::InvalidKeyLength},
        {"", TunnelError::Kind::InvalidKeyLength},
    };
    // Cases with no expected error must decode; every other case must fail with exactly the listed
    // kind.
    for (const auto& c : cases) {
        auto r = decode_key(c.text);
        if (!c.error) {
            EXPECT_TRUE(r.has_value()) << c.text;
        } else {
            ASSERT_FALSE(r.has_value()) << c.text;
            EXPECT_EQ(r.error().kind, *c.error) << c.text;
        }
    }
}

}  // namespace
}  // namespace qorb::wireguard
