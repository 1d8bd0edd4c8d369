// PeerEngine, what Engine::create makes: one peer's handshake state, its sessions and timers.
//
// Sessions: `current` sends and receives; `previous` still receives what was in flight when
// the keys changed; `next` is the responder's fresh session, which may not send until the
// initiator has proved it holds the keys by sending on it first. The initiator's own
// handshake (`pending`) lives until the response arrives or the retries are given up.
#include "platform/wgengine/engine.hpp"

#include <sodium.h>

#include <memory>
#include <utility>

#include "platform/wgengine/cookie.hpp"
#include "platform/wgengine/handshake.hpp"
#include "platform/wgengine/messages.hpp"
#include "platform/wgengine/session.hpp"
#include "platform/wgengine/tai64n.hpp"
#include "platform/wgengine/timers.hpp"

namespace qorb::wgengine {
namespace {

using std::chrono::milliseconds;

// Real time behind system_clock(): the steady clock for deadlines and ages, the system clock only
// for handshake time stamps.
class SystemClock final : public Clock {
  public:
    TimePoint now() const override { return std::chrono::steady_clock::now(); }
    std::chrono::system_clock::time_point wall() const override {
        return std::chrono::system_clock::now();
    }
};

// Points the result at the first n bytes of dst, which the caller then sends or hands to the
// tunnel.
Result write(Result::Kind kind, MutableBytes dst, std::size_t n) {
    return {kind, dst.first(n), {}};
}

// Reads a 16-bit value in network byte order, as IP length fields are stored.
std::uint16_t load_be16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] << 8 | p[1]);
}

// The IP packet inside a decrypted payload, without the padding.
Result tunnel_packet(MutableBytes plain) {
    constexpr std::size_t kIpv4HeaderSize = 20, kIpv6HeaderSize = 40;
    // The IP version is the high nibble of the first byte. Callers pass only non-empty payloads,
    // since after_open returns earlier for keep-alives.
    const std::uint8_t version = plain[0] >> 4;
    if (version == 4 && plain.size() >= kIpv4HeaderSize) {
        // IPv4's total length at bytes 2–3 includes its header. For example, a 60-byte packet
        // padded to 64 has total 60, and the 4 padding bytes are cut off.
        const std::size_t total = load_be16(plain.data() + 2);
        if (total >= kIpv4HeaderSize && total <= plain.size())
            return write(Result::Kind::WriteToTunnelV4, plain, total);
    } else if (version == 6 && plain.size() >= kIpv6HeaderSize) {
        // IPv6's payload length at bytes 4–5 excludes the fixed 40-byte header, so it is added
        // back: a payload length of 24 gives a 64-byte packet.
        const std::size_t total = kIpv6HeaderSize + load_be16(plain.data() + 4);
        if (total <= plain.size()) return write(Result::Kind::WriteToTunnelV6, plain, total);
    }
    // The version is unknown, the header is too short, or the length points outside the decrypted
    // bytes.
    return Result::err(ErrorKind::InvalidPacket);
}

class PeerEngine final : public Engine {
  public:
    PeerEngine(const PeerConfig& config, const Clock& clock)
        : clock_(clock),
          macs_(config.peer_public),
          checker_(public_key_of(config.static_private)),
          index_seed_(config.index << 8),
          index_counter_(randombytes_uniform(256)) {
        // Only a configured interval is stored; without keepalive_secs the field stays as Timers
        // sets it.
        if (config.keepalive_secs)
            timers_.persistent_interval = std::chrono::seconds(*config.keepalive_secs);
    }

    // An initiation still waiting for its response has its secrets wiped, not merely freed.
    ~PeerEngine() override { drop_pending(); }

    StaticKeys& keys() { return keys_; }

    // Without force_resend, an initiation already in flight is left alone and nothing is written.
    // With it, a new initiation with a fresh ephemeral key replaces the pending one.
    Result format_handshake_initiation(MutableBytes dst, bool force_resend) override {
        if (pending_ && !force_resend) return Result::done();
        return send_initiation(dst, clock_.now(), false);
    }

    Result encapsulate(Bytes packet, MutableBytes dst) override {
        return encapsulate_packet(packet, dst, nullptr);
    }

    // With no usable current session, a handshake is started and the initiation is written into
    // dst instead, so the packet itself goes unsent. NoCurrentSession is returned instead while an
    // initiation is pending, or while a responder session younger than kRekeyTimeout still awaits
    // the initiator's first message.
    Result encapsulate_packet(Bytes packet, MutableBytes dst, CipherJob* deferred) {
        const TimePoint now = clock_.now();
        if (!current_ || !current_->can_send(now)) {
            const bool awaiting_confirmation = next_ && now - next_->created() < kRekeyTimeout;
            if (pending_ || awaiting_confirmation) return Result::err(ErrorKind::NoCurrentSession);
            return send_initiation(dst, now, false);
        }
        Result r = send_transport(packet, dst, now, deferred);
        // An empty packet is a keep-alive and is not reported to the timers as data.
        if (r.kind == Result::Kind::WriteToNetwork && !packet.empty()) timers_.on_data_sent(now);
        // The initiator keeps its keys fresh; the responder waits for it to do so.
        if (current_->initiator() && (current_->sent_messages() > kRekeyAfterMessages ||
                                      now - current_->created() >= kRekeyAfterTime))
            handshake_wanted_ = true;
        // The rekey flag only acts on a later update_timers call; this packet has already been
        // sealed with the old keys.
        return r;
    }

    Result encapsulate_deferred(Bytes packet, MutableBytes dst, CipherJob& job) override {
        // Cleared first so a job reused from an earlier packet carries no stale key, counter or
        // body.
        job = {};
        return encapsulate_packet(packet, dst, &job);
    }

    Result decapsulate_deferred(Bytes src_ip, MutableBytes datagram, MutableBytes dst,
                                CipherJob& job) override {
        job = {};
        auto type = classify_datagram(datagram);
        // Only transport messages are deferred; handshakes and cookie replies are handled at once,
        // so this result may already carry output.
        if (!type || *type != kTypeTransport) return decapsulate(src_ip, datagram, dst);
        Session* session = session_for(load_le32(datagram.data() + kTransportReceiverOffset));
        if (!session) return Result::err(ErrorKind::WrongIndex);
        if (!session->can_receive(clock_.now())) return Result::err(ErrorKind::NoCurrentSession);
        if (auto ok = session->prepare(datagram, job); !ok) return Result::err(ok.error());
        // Done here means the job is filled for run(); the packet itself comes out of
        // finish_decapsulate afterwards.
        return Result::done();
    }

    Result finish_decapsulate(const CipherJob& job) override {
        // The session may have been replaced while the job ran: a message for keys that are
        // gone is one for an index this engine no longer knows.
        Session* session = session_for(job.receiver);
        if (!session || !session->prepared(job)) return Result::err(ErrorKind::WrongIndex);
        auto n = session->accept(job);
        if (!n) return Result::err(n.error());
        // The byte count is the whole datagram, body (ciphertext and tag) plus the 16-byte header;
        // the payload passed on is the first *n bytes of the body.
        return after_open(*session, job.body.size() + kTransportHeaderSize, job.body.first(*n),
                          clock_.now());
    }

    Result decapsulate(Bytes src_ip, Bytes datagram, MutableBytes dst) override {
        auto type = classify_datagram(datagram);
        if (!type) return Result::err(type.error());
        const TimePoint now = clock_.now();
        switch (*type) {
            case kTypeInitiation:
                return on_initiation(src_ip, datagram, dst, now);
            case kTypeResponse:
                return on_response(src_ip, datagram, dst, now);
            case kTypeCookieReply:
                // A valid reply only stores the cookie. Nothing is resent here; the next
                // initiation, a retry or a new one, is the first to carry mac2.
                if (auto e = macs_.consume_reply(datagram, now)) return Result::err(*e);
                return Result::done();
            default:
                // Any type classify_datagram accepts beyond the three handshake types is treated
                // as transport.
                return on_transport(datagram, dst, now);
        }
    }

    // Writes at most one message per call. Due timers are taken in this order: key wipe,
    // retransmit, keep-alive, new handshake, wanted rekey, persistent keep-alive. A due timer
    // behind one that produced output is looked at on a later call.
    Result update_timers(MutableBytes dst) override {
        const TimePoint now = clock_.now();
        if (Timers::due(timers_.zero_key_material, now)) {
            // Nothing was agreed for three reject periods: no key may outlive that.
            timers_.zero_key_material.reset();
            current_.reset();
            previous_.reset();
            next_.reset();
            drop_pending();
            timers_.retransmit_handshake.reset();
        }
        // Once the engine has given up, the timers send nothing until format_handshake_initiation
        // or encapsulate sends an initiation, which clears expired_.
        if (expired_) return Result::err(ErrorKind::ConnectionExpired);
        if (Timers::due(timers_.retransmit_handshake, now)) {
            // The limit is 90 / 5 = 18 and the counter counts resends. Resends happen at counts 0
            // through 18, so 19 follow the first initiation before the next expiry gives up.
            if (timers_.initiation_retransmits > kInitiationRetransmitLimit) return give_up(now);
            ++timers_.initiation_retransmits;
            return send_initiation(dst, now, true);
        }
        if (Timers::due(timers_.send_keepalive, now)) {
            timers_.send_keepalive.reset();
            // The keep-alive timer is consumed even when current cannot send, in which case
            // nothing goes out.
            if (current_ && current_->can_send(now)) return send_transport({}, dst, now);
        }
        if (Timers::due(timers_.new_handshake, now)) {
            // Data went out but nothing came back: the peer may have lost our session.
            timers_.new_handshake.reset();
            // A handshake already in flight makes a new one unnecessary.
            if (!pending_) return send_initiation(dst, now, false);
        }
        if (handshake_wanted_ && !pending_) return send_initiation(dst, now, false);
        if (Timers::due(timers_.persistent_keepalive, now)) {
            timers_.persistent_keepalive.reset();
            if (current_ && current_->can_send(now)) return send_transport({}, dst, now);
            // With no usable session, a persistent keep-alive turns into an initiation, so an idle
            // tunnel is re-established.
            if (!pending_) return send_initiation(dst, now, false);
        }
        return Result::done();
    }

    Stats stats() const override {
        Stats s;
        // time_since_last_handshake stays unset without a current session, even if a handshake
        // happened before.
        if (current_ && last_handshake_)
            s.time_since_last_handshake = clock_.now() - *last_handshake_;
        s.tx_bytes = tx_bytes_;
        s.rx_bytes = rx_bytes_;
        s.loss = current_ ? current_->loss() : 0.0;
        return s;
    }

    bool is_expired() const override { return expired_; }

    std::optional<std::chrono::nanoseconds> take_handshake_round_trip() override {
        // Each measured round trip is handed out once; later calls get nothing until the next
        // response.
        return std::exchange(round_trip_, std::nullopt);
    }

    bool has_current_session() const override {
        return current_ && current_->can_send(clock_.now());
    }

  private:
    // Local indices carry config.index above a one-byte counter that starts at a random value and
    // wraps. For example, index 5 with counter 0x2a gives 0x52a.
    std::uint32_t next_index() { return index_seed_ | (index_counter_++ & 0xff); }

    void drop_pending() {
        if (pending_) pending_->wipe_all();
        pending_.reset();
    }

    Result give_up(TimePoint now) {
        drop_pending();
        timers_.retransmit_handshake.reset();
        timers_.initiation_retransmits = 0;
        // Keys already agreed survive until zero_key_material fires; a deadline already set is not
        // pushed later.
        if (!timers_.zero_key_material) timers_.zero_key_material = now + kZeroKeysAfter;
        expired_ = true;
        return Result::err(ErrorKind::ConnectionExpired);
    }

    void note_sent(TimePoint now) {
        timers_.on_any_authenticated_packet_sent();
        timers_.on_any_authenticated_packet_traversal(now);
    }
    void note_received(TimePoint now) {
        timers_.on_any_authenticated_packet_received();
        timers_.on_any_authenticated_packet_traversal(now);
    }

    Result send_initiation(MutableBytes dst, TimePoint now, bool retry) {
        if (dst.size() < kInitiationSize) return Result::err(ErrorKind::DestinationBufferTooSmall);
        // The previous pending handshake is dropped first, so only a response to the newest
        // initiation can be consumed.
        drop_pending();
        Key ephemeral = random_private_key();
        InitiatorHandshake hs;
        const bool ok = create_initiation(hs, dst.first(kInitiationSize), keys_, ephemeral,
                                          tai64n(clock_.wall()), next_index());
        wipe(ephemeral);
        if (!ok) return Result::err(ErrorKind::WrongKey);
        // pending_ takes a copy, and the local one is wiped so the handshake secrets exist only
        // once.
        pending_ = hs;
        hs.wipe_all();
        // The MACs go on last because mac1 covers every byte before it, including the encrypted
        // fields just written.
        macs_.add_macs(dst.first(kInitiationSize), now);
        // Read again: the round trip starts when the message is ready to go, after our own
        // key exchanges, which are no part of the path.
        pending_sent_at_ = clock_.now();
        // A retry keeps the resend count; any other initiation starts it over.
        if (!retry) timers_.initiation_retransmits = 0;
        timers_.on_handshake_initiated(
            now, milliseconds(randombytes_uniform(kRekeyTimeoutJitterMax.count() + 1)));
        note_sent(now);
        handshake_wanted_ = false;
        expired_ = false;
        return write(Result::Kind::WriteToNetwork, dst, kInitiationSize);
    }

    Result send_transport(Bytes packet, MutableBytes dst, TimePoint now,
                          CipherJob* deferred = nullptr) {
        // current_ is set here on every path: callers check can_send first, or on_response has
        // just installed it.
        auto n = current_->seal(packet, dst, deferred);
        if (!n) return Result::err(n.error());
        // tx_bytes_ counts whole datagrams, header and tag included.
        tx_bytes_ += *n;
        note_sent(now);
        return write(Result::Kind::WriteToNetwork, dst, *n);
    }

    // The checks every handshake message passes first. Returns a cookie reply to send or an
    // error; nothing when the message may be processed.
    std::optional<Result> screen_handshake(Bytes src_ip, Bytes msg, std::uint32_t sender,
                                           MutableBytes dst, TimePoint now) {
        // mac1 is checked before anything costly, and only messages that pass it count toward
        // load. When not loaded, or when mac2 is valid, nothing is returned and processing goes
        // on. Under load without a valid mac2, a cookie reply to the sender's index is written
        // instead.
        if (!checker_.check_mac1(msg)) return Result::err(ErrorKind::InvalidMac);
        if (!checker_.note_handshake_and_check_load(now) || checker_.check_mac2(msg, src_ip, now))
            return std::nullopt;
        if (dst.size() < kCookieReplySize) return Result::err(ErrorKind::DestinationBufferTooSmall);
        checker_.create_reply(dst.first(kCookieReplySize), msg, sender, src_ip, now);
        return write(Result::Kind::WriteToNetwork, dst, kCookieReplySize);
    }

    Result on_initiation(Bytes src_ip, Bytes msg, MutableBytes dst, TimePoint now) {
        const std::uint32_t sender = load_le32(msg.data() + kInitiationSenderOffset);
        if (auto r = screen_handshake(src_ip, msg, sender, dst, now)) return *r;
        if (dst.size() < kResponseSize) return Result::err(ErrorKind::DestinationBufferTooSmall);
        auto hs = consume_initiation(msg, keys_);
        if (!hs) return Result::err(hs.error());
        // Replayed or reordered initiations must not reset the session.
        if (last_peer_timestamp_ && !tai64n_after(hs->timestamp, *last_peer_timestamp_)) {
            hs->wipe_all();
            return Result::err(ErrorKind::WrongTai64nTimestamp);
        }
        // The time stamp is recorded once the initiation has decrypted and beaten the previous
        // one; a failing create_response below still leaves it recorded.
        last_peer_timestamp_ = hs->timestamp;

        Key ephemeral = random_private_key();
        const std::uint32_t index = next_index();
        const bool ok = create_response(*hs, dst.first(kResponseSize), keys_, ephemeral, index);
        wipe(ephemeral);
        if (!ok) {
            hs->wipe_all();
            return Result::err(ErrorKind::WrongKey);
        }
        macs_.add_macs(dst.first(kResponseSize), now);
        auto [send, receive] = derive_transport_keys(hs->state.chain_key, false);
        // The responder's session waits in next_ and is promoted by after_open once the initiator
        // sends on it. A newer initiation replaces an unconfirmed next_.
        next_ = std::make_unique<Session>(index, hs->remote_index, send, receive, false, now);
        wipe(send);
        wipe(receive);
        hs->wipe_all();
        timers_.on_session_derived(now);
        note_received(now);
        note_sent(now);
        return write(Result::Kind::WriteToNetwork, dst, kResponseSize);
    }

    Result on_response(Bytes src_ip, Bytes msg, MutableBytes dst, TimePoint now) {
        const std::uint32_t sender = load_le32(msg.data() + kResponseSenderOffset);
        if (auto r = screen_handshake(src_ip, msg, sender, dst, now)) return *r;
        // With no initiation in flight the response is refused; this also covers a second copy of
        // a response already consumed, since pending_ is dropped below.
        if (!pending_) return Result::err(ErrorKind::UnexpectedPacket);
        if (dst.size() < kKeepaliveSize) return Result::err(ErrorKind::DestinationBufferTooSmall);
        auto remote = consume_response(*pending_, msg, keys_);
        if (!remote) return Result::err(remote.error());

        auto [send, receive] = derive_transport_keys(pending_->state.chain_key, true);
        auto session =
            std::make_unique<Session>(pending_->local_index, *remote, send, receive, true, now);
        wipe(send);
        wipe(receive);
        drop_pending();
        // The replaced session becomes previous_ so in-flight packets still open. An unconfirmed
        // responder session takes that place over current_, and whichever is not moved is
        // destroyed.
        previous_ = next_ ? std::move(next_) : std::move(current_);
        current_ = std::move(session);
        last_handshake_ = now;
        // Measured from when the initiation was ready to go until the response arrived.
        round_trip_ = now - pending_sent_at_;
        rekey_requested_on_receive_ = false;
        timers_.on_session_derived(now);
        timers_.on_handshake_complete();
        // The keep-alive sent next proves to the responder that we hold the keys, promoting its
        // next_.
        note_received(now);
        // The keep-alive proves to the responder that we hold the keys.
        return send_transport({}, dst, now);
    }

    // Searches current, previous, then next; null when the index belongs to none, for example a
    // session already dropped.
    Session* session_for(std::uint32_t index) {
        for (Session* s : {current_.get(), previous_.get(), next_.get()})
            if (s && s->local_index() == index) return s;
        return nullptr;
    }

    Result on_transport(Bytes msg, MutableBytes dst, TimePoint now) {
        Session* session = session_for(load_le32(msg.data() + kTransportReceiverOffset));
        if (!session) return Result::err(ErrorKind::WrongIndex);
        if (!session->can_receive(now)) return Result::err(ErrorKind::NoCurrentSession);
        auto n = session->open(msg, dst);
        if (!n) return Result::err(n.error());
        return after_open(*session, msg.size(), dst.first(*n), now);
    }

    // What an authentic transport message of `size` bytes does to the engine; `plain` is its
    // payload, padding included.
    Result after_open(Session& opened, std::size_t size, MutableBytes plain, TimePoint now) {
        Session* session = &opened;
        // rx_bytes_ counts whole datagrams, as tx_bytes_ does.
        rx_bytes_ += size;

        // Traffic on next_ promotes it: the old current becomes previous, and the old previous is
        // destroyed.
        if (session == next_.get()) {
            // The initiator's first message on our response's keys confirms the handshake.
            // An initiation of our own still in flight is settled by it, as its retries stop.
            drop_pending();
            previous_ = std::move(current_);
            current_ = std::move(next_);
            last_handshake_ = now;
            rekey_requested_on_receive_ = false;
            timers_.on_handshake_complete();
        }
        // Only an initiator asks for a rekey on receive, at most once per session: when its
        // current session reaches 180 − 10 − 5 = 165 s.
        note_received(now);
        if (current_.get() == session && session->initiator() && !rekey_requested_on_receive_ &&
            now - session->created() >= kRekeyOnReceiveAfter) {
            rekey_requested_on_receive_ = true;
            handshake_wanted_ = true;
        }
        if (plain.empty()) return Result::done();  // keep-alive
        // Only non-empty payloads count as data received; the padding is stripped by
        // tunnel_packet.
        timers_.on_data_received(now);
        return tunnel_packet(plain);
    }

    const Clock& clock_;
    StaticKeys keys_;
    CookieMacs macs_;
    CookieChecker checker_;
    Timers timers_;
    std::uint32_t index_seed_;
    std::uint32_t index_counter_;

    // Set from an initiation's creation until its response is consumed, the handshake is confirmed
    // through next_, or the engine gives up.
    std::optional<InitiatorHandshake> pending_;
    TimePoint pending_sent_at_{};                         // when `pending` was ready to go
    std::optional<std::chrono::nanoseconds> round_trip_;  // until taken
    // At most three sessions live at once; indices are matched against all of them.
    std::unique_ptr<Session> current_, previous_, next_;
    std::optional<Tai64n> last_peer_timestamp_;
    std::optional<TimePoint> last_handshake_;
    bool handshake_wanted_ = false;
    bool rekey_requested_on_receive_ = false;
    bool expired_ = false;
    std::uint64_t tx_bytes_ = 0;
    std::uint64_t rx_bytes_ = 0;
};

}  // namespace

const Clock& system_clock() {
    // A single shared instance, made on first use.
    static const SystemClock clock;
    return clock;
}

std::expected<std::unique_ptr<Engine>, std::string> Engine::create(const PeerConfig& config,
                                                                   const Clock& clock) {
    // sodium_init returns 1 when already initialised, so repeated creates pass this check.
    if (sodium_init() < 0) return std::unexpected("crypto library unavailable");
    static constexpr Key kZero{};
    if (equal(config.static_private, kZero)) return std::unexpected("static private key is zero");
    auto engine = std::make_unique<PeerEngine>(config, clock);
    // Any failure to build the static keys is reported as a low-order peer key, and the engine is
    // discarded.
    if (!make_static_keys(engine->keys(), config.static_private, config.peer_public,
                          config.preshared.value_or(kZero)))
        return std::unexpected("peer public key has low order");
    return engine;
}

}  // namespace qorb::wgengine
