/*
 * Computes and checks the two handshake MACs and handles the encrypted cookie exchange. CookieMacs
 * is keyed from the peer's public key. It stamps mac1, and also mac2 while it holds a cookie
 * younger than kCookieRefreshTime, onto outgoing handshake messages, and it keeps the last mac1 as
 * the associated data a cookie reply must match. CookieChecker is keyed from our own public key.
 * It verifies mac1, counts handshakes to judge load, and derives per-source cookies from a random
 * secret renewed every kCookieRefreshTime, which it both hands out in replies and checks mac2
 * against.
 */
#include "platform/wgengine/cookie.hpp"

#include <algorithm>

#include "platform/wgengine/messages.hpp"

namespace qorb::wgengine {
namespace {

// Both MACs sit at the end of every handshake message. mac1 covers everything before the last 32
// bytes and mac2 everything before the last 16, so mac2 also covers mac1.
Bytes before_mac1(Bytes msg) {
    return msg.first(msg.size() - 2 * kMacSize);
}
Bytes before_mac2(Bytes msg) {
    return msg.first(msg.size() - kMacSize);
}
Bytes mac1_of(Bytes msg) {
    return msg.subspan(msg.size() - 2 * kMacSize, kMacSize);
}
Bytes mac2_of(Bytes msg) {
    return msg.last(kMacSize);
}

}  // namespace

CookieMacs::CookieMacs(const Key& peer_public)
    : mac1_key_(hash({as_bytes(kLabelMac1), peer_public})),
      cookie_key_(hash({as_bytes(kLabelCookie), peer_public})) {}

CookieMacs::~CookieMacs() {
    wipe(cookie_);
}

// A cookie counts only for kCookieRefreshTime after it arrived; at exactly 120 s it is stale and
// mac2 goes out as zeros.
bool CookieMacs::has_cookie(TimePoint now) const {
    return cookie_received_ && now - *cookie_received_ < kCookieRefreshTime;
}

void CookieMacs::add_macs(MutableBytes msg, TimePoint now) {
    // mac1 is written into the message before mac2 is computed, because mac2's input includes it.
    const Mac m1 = mac(mac1_key_, before_mac1(msg));
    std::copy(m1.begin(), m1.end(), msg.end() - 2 * kMacSize);
    // Kept as the associated data a cookie reply to this message must have been sealed with.
    last_mac1_ = m1;
    Mac m2{};
    if (has_cookie(now)) m2 = mac(cookie_, before_mac2(msg));
    std::copy(m2.begin(), m2.end(), msg.end() - kMacSize);
}

std::optional<ErrorKind> CookieMacs::consume_reply(Bytes reply, TimePoint now) {
    // Nothing has been sent since the last accepted reply, or ever, so there is no message this
    // reply could answer.
    if (!last_mac1_) return ErrorKind::UnexpectedPacket;
    Cookie cookie;
    const bool ok =
        xaead_open(cookie, cookie_key_, reply.subspan(kCookieReplyNonceOffset, kXNonceSize),
                   reply.subspan(kCookieReplyCookieOffset, kEncryptedCookieSize), *last_mac1_);
    if (!ok) return ErrorKind::InvalidAeadTag;
    cookie_ = cookie;
    wipe(cookie);
    cookie_received_ = now;
    // One reply per message: a replayed reply must not refresh the cookie.
    last_mac1_.reset();
    return std::nullopt;
}

CookieChecker::CookieChecker(const Key& own_public)
    : mac1_key_(hash({as_bytes(kLabelMac1), own_public})),
      cookie_key_(hash({as_bytes(kLabelCookie), own_public})) {}

CookieChecker::~CookieChecker() {
    wipe(secret_);
}

bool CookieChecker::check_mac1(Bytes msg) const {
    return equal(mac(mac1_key_, before_mac1(msg)), mac1_of(msg));
}

Cookie CookieChecker::cookie_for(Bytes source, TimePoint now) {
    // The secret is made lazily and renewed on the first request at least kCookieRefreshTime after
    // it was made, so cookies from the older secret stop matching.
    if (!secret_made_ || now - *secret_made_ >= kCookieRefreshTime) {
        random_bytes(secret_);
        secret_made_ = now;
    }
    return mac(secret_, source);
}

bool CookieChecker::check_mac2(Bytes msg, Bytes source, TimePoint now) {
    // Checked before cookie_for so that a check never rolls the secret; a missing or stale secret
    // means no cookie we issued can still be valid.
    if (!secret_made_ || now - *secret_made_ >= kCookieRefreshTime) return false;
    Cookie cookie = cookie_for(source, now);
    const bool ok = equal(mac(cookie, before_mac2(msg)), mac2_of(msg));
    wipe(cookie);
    return ok;
}

bool CookieChecker::note_handshake_and_check_load(TimePoint now) {
    // Fixed one-second windows: the 17th message in a window sets the flag for kUnderLoadHold from
    // that moment, which can outlast the window itself.
    if (now - load_window_start_ >= std::chrono::seconds(1)) {
        load_window_start_ = now;
        load_count_ = 0;
    }
    if (++load_count_ > kUnderLoadHandshakesPerSecond) loaded_until_ = now + kUnderLoadHold;
    return loaded_until_ && now < *loaded_until_;
}

void CookieChecker::create_reply(MutableBytes out, Bytes msg, std::uint32_t receiver, Bytes source,
                                 TimePoint now) {
    std::uint8_t* m = out.data();
    store_type(m, kTypeCookieReply);
    store_le32(m + kCookieReplyReceiverOffset, receiver);
    // The random nonce is written straight into the reply and also used for sealing; the answered
    // message's mac1 is the associated data, binding the reply to that message.
    MutableBytes nonce{m + kCookieReplyNonceOffset, kXNonceSize};
    random_bytes(nonce);
    Cookie cookie = cookie_for(source, now);
    xaead_seal({m + kCookieReplyCookieOffset, kEncryptedCookieSize}, cookie_key_, nonce, cookie,
               mac1_of(msg));
    wipe(cookie);
}

}  // namespace qorb::wgengine
