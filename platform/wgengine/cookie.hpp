#pragma once
// mac1, mac2 and cookie replies (the protocol's DoS protection).
//
// CookieMacs is the sending side: it puts mac1 (keyed by the peer's public key) on every
// handshake message and mac2 when the peer has handed us a cookie in the last two minutes.
// CookieChecker is the receiving side: it checks mac1, and while we are under load it asks for
// a valid mac2 and answers messages without one by a cookie reply tied to the sender's address.
#include <chrono>
#include <cstdint>
#include <optional>

#include "platform/wgengine/clock.hpp"
#include "platform/wgengine/errors.hpp"
#include "platform/wgengine/noise_primitives.hpp"

namespace qorb::wgengine {

using Cookie = std::array<std::uint8_t, kCookieSize>;

class CookieMacs {
  public:
    explicit CookieMacs(const Key& peer_public);
    ~CookieMacs();

    // Writes mac1 and mac2 into the last 32 bytes of a handshake message.
    void add_macs(MutableBytes msg, TimePoint now);
    // Takes the cookie from a reply to the last message we sent. The datagram has been
    // classified as a cookie reply already.
    std::optional<ErrorKind> consume_reply(Bytes reply, TimePoint now);
    bool has_cookie(TimePoint now) const;

  private:
    Hash mac1_key_;
    Key cookie_key_;
    std::optional<Mac> last_mac1_;
    Cookie cookie_{};
    std::optional<TimePoint> cookie_received_;
};

class CookieChecker {
  public:
    explicit CookieChecker(const Key& own_public);
    ~CookieChecker();

    bool check_mac1(Bytes msg) const;
    bool check_mac2(Bytes msg, Bytes source, TimePoint now);
    // Counts a handshake message that passed mac1; true while their rate says we are loaded.
    bool note_handshake_and_check_load(TimePoint now);
    // The reply to `msg` (a handshake message whose mac1 is valid), kCookieReplySize bytes.
    void create_reply(MutableBytes out, Bytes msg, std::uint32_t receiver, Bytes source,
                      TimePoint now);

  private:
    Cookie cookie_for(Bytes source, TimePoint now);

    Hash mac1_key_;
    Key cookie_key_;
    Key secret_{};
    std::optional<TimePoint> secret_made_;
    TimePoint load_window_start_{};
    std::uint32_t load_count_ = 0;
    std::optional<TimePoint> loaded_until_;
};

}  // namespace qorb::wgengine
