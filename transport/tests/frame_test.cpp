// Frames in a buffer, then over a real socket pair.
#include "transport/frame.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <asio/experimental/as_tuple.hpp>
#include <chrono>

#include "transport/framed_stream.hpp"
#include "transport/tests/test_values.hpp"

namespace qorb::transport {
namespace {

using testing::hex;
using testing::kIdHex;
using testing::to_hex;

// Expected wire bytes for the GetStatus request built by testing::request, with the request id
// spliced in from kIdHex; the leading little-endian length 0x1d is 29, which with the four-byte
// length field gives the 33 bytes the next test checks.
const std::string kGetStatusFrame =
    fmt::format("1d 00 00 00 03 00 00 00 10 {} 00 03 80 d0 95 ff bc 31", kIdHex);

// Encodes one message into a fresh vector, so tests can compare a whole frame or concatenate
// several.
std::vector<std::uint8_t> frame_of(const IpcMessage& m) {
    std::vector<std::uint8_t> out;
    encode_frame(m, out);
    return out;
}

// Checks both directions against the fixed bytes: encoding must match exactly, and decoding must
// return the same message and empty the buffer, since leftover bytes would be taken as the start
// of the next frame.
TEST(Frame, GetStatusRequestIsThe33BytesOfTheWorkedExample) {
    auto bytes = frame_of(testing::request(command::GetStatus{}));
    EXPECT_EQ(bytes.size(), 33u);
    EXPECT_EQ(to_hex(bytes), to_hex(hex(kGetStatusFrame)));

    ByteBuffer in;
    in.append(bytes);
    // decode_frame returns an expected of an optional: an error is a protocol failure, an empty
    // optional means more bytes are needed, and a value is a complete message, so both layers are
    // asserted.
    auto decoded = decode_frame(in);
    ASSERT_TRUE(decoded.has_value());
    ASSERT_TRUE(decoded->has_value());
    EXPECT_EQ(**decoded, testing::request(command::GetStatus{}));
    EXPECT_TRUE(in.empty());
}

// Each row feeds one malformed input to decode_frame and checks the error kind, its text and how
// many bytes stay buffered, which tells a caller whether the bad bytes were dropped or kept.
TEST(Frame, BrokenFramesGiveTheirTextsAndAreConsumed) {
    struct Row {
        std::string name;
        std::string bytes;
        std::string error;
        std::size_t left;  // bytes still buffered afterwards
    };
    // Worked rows: "L = 0" sends five bytes and leaves one, so only the announced frame is
    // dropped; "01 00 10 00" read little-endian is 1048577, one over the limit, and both oversize
    // rows keep their four header bytes because the length is refused before any body is taken;
    // the last row leaves two bytes, the start of a following frame.
    const std::vector<Row> table = {
        {"L = 0", "00 00 00 00 ff", "Protocol error: Invalid message format", 1},
        {"L = 1", "01 00 00 00 03", "Protocol error: Invalid message format", 0},
        {"L = 2", "02 00 00 00 03 00", "Protocol error: Invalid message format", 0},
        {"L = 3", "03 00 00 00 03 00 00", "Protocol error: Invalid message format", 0},
        {"version 2", "04 00 00 00 02 00 00 00",
         "Protocol error: Version mismatch: expected 3, received 2", 0},
        {"one byte over the limit, no body yet", "01 00 10 00",
         "Protocol error: Message size 1048577 exceeds maximum allowed size 1048576", 4},
        {"largest length there is", "ff ff ff ff",
         "Protocol error: Message size 4294967295 exceeds maximum allowed size 1048576", 4},
        {"bad bool in the message", fmt::format("18 00 00 00 03 00 00 00 10 {} 00 09 02", kIdHex),
         "Protocol error: Deserialization error: Found a bool that wasn't 0 or 1", 0},
        {"message cut inside the body",
         fmt::format("1b 00 00 00 03 00 00 00 10 {} 00 06 80 80 80 80", kIdHex),
         "Protocol error: Deserialization error: Hit the end of buffer, expected more data", 0},
        {"frame followed by a next frame's start",
         fmt::format("18 00 00 00 03 00 00 00 10 {} 02 03 00 1d 00", kIdHex),
         "Protocol error: Deserialization error: Deserialization failed: a value its type does "
         "not allow",
         2},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.name);
        ByteBuffer in;
        in.append(hex(row.bytes));
        auto decoded = decode_frame(in);
        ASSERT_FALSE(decoded.has_value());
        EXPECT_EQ(decoded.error().kind(), TransportError::Kind::Protocol);
        EXPECT_EQ(decoded.error().message(), row.error);
        EXPECT_EQ(in.size(), row.left);
    }
}

// Feeds the frame one byte at a time; every prefix short of the whole must report "need more" and
// keep all its bytes, so decoding can resume once the rest arrives.
TEST(Frame, IncompleteFramesConsumeNothing) {
    auto frame = hex(kGetStatusFrame);
    ByteBuffer in;
    // The loop stops one byte short, so only the final append below may produce a message.
    for (std::size_t i = 0; i + 1 < frame.size(); ++i) {
        in.append(std::span(frame).subspan(i, 1));
        auto decoded = decode_frame(in);
        ASSERT_TRUE(decoded.has_value()) << "after byte " << i;
        ASSERT_FALSE(decoded->has_value()) << "after byte " << i;
        // Nothing was consumed: after byte index i, exactly i + 1 bytes have been appended.
        ASSERT_EQ(in.size(), i + 1);
    }
    in.append(std::span(frame).last(1));
    auto decoded = decode_frame(in);
    ASSERT_TRUE(decoded.has_value() && decoded->has_value());
    EXPECT_TRUE(in.empty());
}

TEST(Frame, TheLargestFrameIsAcceptedAndItsRoomGrowsOnlyAsItsBytesArrive) {
    // A valid message padded to L = 1048576: bytes after the message inside the body are
    // ignored.
    auto frame = hex(kGetStatusFrame);
    // Filler 0xAA pads the body to the full limit; the encoded message still comes first and the
    // padding after it is dropped with the frame.
    frame.resize(kLengthFieldSize + kMaxMessageSize, 0xAA);
    // The length field becomes 00 00 10 00 little-endian, 1048576, exactly kMaxMessageSize, the
    // size the table above refuses at 1048577.
    frame[0] = 0x00, frame[1] = 0x00, frame[2] = 0x10, frame[3] = 0x00;

    ByteBuffer in;
    // Only 100 bytes of a frame over a megabyte arrive, so the decoder must report pending without
    // reserving room for the announced length.
    in.append(std::span(frame).first(100));
    auto pending = decode_frame(in);
    ASSERT_TRUE(pending.has_value());
    EXPECT_FALSE(pending->has_value());
    // Eight bytes from a client must not cost the service a megabyte.
    EXPECT_EQ(in.capacity(), kStreamBufferSize);

    // The rest arrives, and the full frame now decodes and is consumed whole.
    in.append(std::span(frame).subspan(100));
    auto decoded = decode_frame(in);
    ASSERT_TRUE(decoded.has_value() && decoded->has_value());
    EXPECT_EQ(**decoded, testing::request(command::GetStatus{}));
    EXPECT_TRUE(in.empty());
}

// Socket reads that fill whatever room the reader offers, as a fast peer's do: the buffer
// grows to hold the frame being read and no further, however the bytes are cut.
TEST(Frame, TheReadRoomGrowsToTheFrameAndNoFurther) {
    // Each case announces a length, then fills all the room read_room offers until sent bytes have
    // arrived; capacity must end at most most_room. A 20000-byte body makes a 20004-byte frame, so
    // after 20003 bytes the buffer may not exceed 20004; a bare header or a small frame keeps the
    // starting size; an oversized announcement is capped at the largest legal frame.
    struct Case {
        const char* name;
        std::uint32_t length;   // announced
        std::size_t sent;       // bytes of the frame that arrive
        std::size_t most_room;  // the largest the buffer may be
    } cases[] = {
        {"all but the last byte of the largest frame", kMaxMessageSize,
         kLengthFieldSize + kMaxMessageSize - 1, kLengthFieldSize + kMaxMessageSize},
        {"all but the last byte of a frame past the first doubling", 20000, 20003, 20004},
        {"a frame smaller than the first buffer", 100, 103, kStreamBufferSize},
        {"a header alone, announcing the largest frame", kMaxMessageSize, 8, kStreamBufferSize},
        {"an oversized announcement", 0xFFFFFFFF, 3 * kStreamBufferSize,
         kLengthFieldSize + kMaxMessageSize},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts at kStreamBufferSize, the same size several cases use as their bound.
        ByteBuffer in(kStreamBufferSize);
        std::vector<std::uint8_t> header(kLengthFieldSize);
        // Writes the announced length low byte first, the same order as the hex frames above.
        for (std::size_t i = 0; i < kLengthFieldSize; ++i)
            header[i] = static_cast<std::uint8_t>(c.length >> (8 * i));
        in.append(header);
        std::size_t arrived = kLengthFieldSize;
        while (arrived < c.sent) {
            // read_room hands out writable space; an empty span here would leave the loop unable
            // to make progress.
            auto room = read_room(in);
            ASSERT_FALSE(room.empty());
            // Takes the smaller of the offered room and the bytes still due, so a case never
            // delivers more than sent.
            const std::size_t n = std::min(room.size(), c.sent - arrived);
            std::fill_n(room.begin(), n, 0xAA);
            // commit turns the n filled bytes into buffered data; without it size() would not
            // grow.
            in.commit(n);
            arrived += n;
        }
        EXPECT_EQ(in.size(), c.sent);
        // Only an upper bound is checked, leaving the growth steps below it free.
        EXPECT_LE(in.capacity(), c.most_room);
    }
}

// Within the frame limit, a list of many tiny elements would still cost a string object each
// once decoded; such a frame is refused, while big frames of ordinary values are not.
TEST(Frame, DecodedValuesMayNotCostFarMoreThanTheFrame) {
    // Each row encodes a message, confirms it fits the frame limit, then expects decode_frame
    // either to refuse it with "Message too large" carrying the body size, or to return an equal
    // message.
    struct Row {
        std::string name;
        IpcMessage message;
        bool refused;
    };
    VpnConfig empties = testing::sample_config();
    // A million empty strings fit within the frame limit, asserted below, yet decode into a
    // million string objects; this is the refused row.
    empties.allowed_ips.assign(1'000'000, "");
    VpnConfig routes = testing::sample_config();
    // Each route is 14 characters, so the cost per decoded element stays close to its encoded size
    // and the frame is accepted.
    routes.allowed_ips.assign(60'000, "192.170.0.0/15");
    std::vector<LogEntry> entries(8'000, LogEntry{1700000000000, "INFO", "qorb_daemon::handler",
                                                  "Reconnecting to apply updated settings..."});
    Row table[] = {
        {"a million empty texts", testing::request(command::SetConfig{empties}), true},
        {"sixty thousand routes", testing::request(command::SetConfig{routes}), false},
        {"eight thousand log lines",
         IpcMessage{testing::kId, Response::success(data::Logs{entries}), 1}, false},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.name);
        std::vector<std::uint8_t> bytes;
        encode_frame(row.message, bytes);
        // Guards the premise: every row is within the length limit, so a refusal can only come
        // from the decoded-cost check.
        ASSERT_LE(bytes.size(), kLengthFieldSize + kMaxMessageSize);
        ByteBuffer in;
        in.append(bytes);
        auto decoded = decode_frame(in);
        if (row.refused) {
            ASSERT_FALSE(decoded.has_value());
            EXPECT_EQ(decoded.error().message(),
                      fmt::format("Protocol error: Message too large: {} bytes",
                                  bytes.size() - kLengthFieldSize));
        } else {
            ASSERT_TRUE(decoded.has_value() && decoded->has_value()) << decoded.error().message();
            EXPECT_EQ(**decoded, row.message);
        }
        // Refused or accepted, the whole frame is consumed so the next one can be read.
        EXPECT_TRUE(in.empty());
    }
}

// Pins the exact text of each error constructor; wrapped in a TransportError, protocol errors gain
// the "Protocol error: " prefix seen in the tables above.
TEST(Frame, ProtocolErrorTexts) {
    EXPECT_EQ(ProtocolError::serialization("x").message(), "Serialization error: x");
    EXPECT_EQ(ProtocolError::io("x").message(), "I/O error: x");
    EXPECT_EQ(ProtocolError::message_too_large(7).message(), "Message too large: 7 bytes");
    EXPECT_EQ(TransportError::connection_lost().message(), "Connection lost");
    EXPECT_EQ(TransportError::timeout().message(), "Timeout");
    EXPECT_EQ(TransportError::io("Connection timeout").message(), "I/O error: Connection timeout");
}

// ---- the framed stream over a connected socket pair ----

using Socket = asio::local::stream_protocol::socket;
using Received = std::expected<std::optional<IpcMessage>, TransportError>;
// as_tuple makes an awaited operation hand back its error code instead of throwing, so a failed
// write in trickle does not raise.
constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);

// Owns an io_context, the peer socket tests write to, and a FramedStream over the other end of a
// connected local pair; io is declared first so it outlives the sockets built on it.
struct Pair {
    asio::io_context io;
    Socket peer{io};
    // Built in the constructor body after connect_pair, so it is held through a pointer rather
    // than initialised in place.
    std::unique_ptr<FramedStream> framed;

    Pair() {
        Socket ours(io);
        asio::local::connect_pair(ours, peer);
        framed = std::make_unique<FramedStream>(std::move(ours));
    }
    FramedStream& stream() { return *framed; }
};

// Runs the io_context until `task` finishes, at most 5 s; a hang fails the test. A task that
// never suspends hands its result to the future from another thread, a moment after the
// io_context has run out of work.
template <class T>
T run(asio::io_context& io, asio::awaitable<T> task) {
    // restart is needed because an io_context that has run out of work stays stopped and run_for
    // would return at once; tests call run repeatedly on one io_context.
    auto future = asio::co_spawn(io, std::move(task), asio::use_future);
    io.restart();
    io.run_for(std::chrono::seconds(5));
    if (future.wait_for(std::chrono::seconds(5)) != std::future_status::ready)
        throw std::runtime_error("timed out");
    return future.get();
}

// Receives n times in order and keeps every result, end of stream and errors included, so a test
// can check the whole sequence.
asio::awaitable<std::vector<Received>> receive_n(FramedStream& stream, int n) {
    std::vector<Received> out;
    for (int i = 0; i < n; ++i) out.push_back(co_await stream.receive());
    co_return out;
}

// Writes every byte on its own, yielding to the reader in between.
asio::awaitable<void> trickle(Socket& socket, std::vector<std::uint8_t> bytes) {
    for (auto b : bytes) {
        // The buffer points at the loop's copy b, which lives until the write completes because
        // the coroutine waits for it.
        co_await asio::async_write(socket, asio::buffer(&b, 1), use_tuple);
        // Posting to its own executor lets the receiving coroutine run between bytes, so it sees
        // every partial frame.
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    }
}

// Blocking write from the test thread before the io_context runs; nothing reads yet, so the bytes
// must fit in the socket's buffer.
void write_all(Socket& socket, const std::vector<std::uint8_t>& bytes) {
    asio::write(socket, asio::buffer(bytes));
}

// trickle is spawned first and runs interleaved with the receiver once run starts the io_context.
TEST(FramedStreamTest, FrameArrivingOneByteAtATime) {
    Pair p;
    auto bytes = hex(kGetStatusFrame);
    asio::co_spawn(p.io, trickle(p.peer, bytes), asio::detached);
    auto got = run(p.io, receive_n(p.stream(), 1));
    ASSERT_TRUE(got[0].has_value() && got[0]->has_value());
    EXPECT_EQ(**got[0], testing::request(command::GetStatus{}));
}

// Both frames arrive in one write, so the second must be decoded from bytes already buffered.
TEST(FramedStreamTest, TwoFramesInOneWriteNeedNoSecondRead) {
    Pair p;
    auto bytes = hex(kGetStatusFrame);
    auto second = frame_of(testing::request(command::GetLogs{7}));
    bytes.insert(bytes.end(), second.begin(), second.end());
    write_all(p.peer, bytes);  // the peer stays open: a second read would hang
    auto got = run(p.io, receive_n(p.stream(), 2));
    ASSERT_TRUE(got[0].has_value() && got[0]->has_value());
    ASSERT_TRUE(got[1].has_value() && got[1]->has_value());
    EXPECT_EQ(**got[1], testing::request(command::GetLogs{7}));
}

TEST(FramedStreamTest, HowTheStreamEnds) {
    struct Row {
        std::string name;
        std::vector<std::uint8_t> bytes;
        bool close;
        std::vector<std::string> expected;  // per receive: "message", "end" or an error text
    };
    auto frame = hex(kGetStatusFrame);
    auto half = std::vector<std::uint8_t>(frame.begin(), frame.begin() + 10);
    // A version-2 frame followed by a valid one, with the peer left open.
    auto bad_then_good = hex("04 00 00 00 02 00 00 00");
    bad_then_good.insert(bad_then_good.end(), frame.begin(), frame.end());
    // After a clean close receive keeps reporting end; a close inside a frame or its length gives
    // an I/O error, then end; after a protocol error every later receive reports end, even with a
    // good frame waiting.
    const std::vector<Row> table = {
        {"closed between frames", frame, true, {"message", "end", "end"}},
        {"closed before anything", {}, true, {"end", "end"}},
        {"closed mid-frame", half, true, {"I/O error: bytes remaining on stream", "end"}},
        {"closed inside the length",
         {0x1d, 0x00},
         true,
         {"I/O error: bytes remaining on stream", "end"}},
        {"oversized length, nothing more sent",
         hex("01 00 10 00"),
         false,
         {"Protocol error: Message size 1048577 exceeds maximum allowed size 1048576", "end"}},
        {"decode error, then a valid frame",
         bad_then_good,
         false,
         {"Protocol error: Version mismatch: expected 3, received 2", "end", "end"}},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.name);
        Pair p;
        // Bytes are written and the peer possibly closed before run, so the stream finds them all
        // present.
        if (!row.bytes.empty()) write_all(p.peer, row.bytes);
        if (row.close) p.peer.close();
        auto got = run(p.io, receive_n(p.stream(), static_cast<int>(row.expected.size())));
        for (std::size_t i = 0; i < got.size(); ++i) {
            // Maps each result to the table's words: an error's text, "message" or "end".
            std::string seen = !got[i]               ? got[i].error().message()
                               : got[i]->has_value() ? "message"
                                                     : "end";
            EXPECT_EQ(seen, row.expected[i]) << "receive " << i;
        }
    }
}

// Sends one message and throws the error text if the send fails.
asio::awaitable<void> send_detached(FramedStream& from, IpcMessage message) {
    auto sent = co_await from.send(message);
    if (!sent) throw std::runtime_error(sent.error().message());
}

// The sender runs as its own task: a large frame does not fit the socket's buffer, so it
// completes only while the receiver reads.
asio::awaitable<Received> send_then_receive(FramedStream& from, FramedStream& to,
                                            IpcMessage message) {
    // The send is spawned on the same executor, so it progresses while receive waits for data.
    auto executor = co_await asio::this_coro::executor;
    asio::co_spawn(executor, send_detached(from, std::move(message)), asio::detached);
    co_return co_await to.receive();
}

TEST(FramedStreamTest, SendIsReadBackWhole) {
    asio::io_context io;
    Socket a(io), b(io);
    asio::local::connect_pair(a, b);
    FramedStream left(std::move(a)), right(std::move(b));
    testing::Generator gen(7);
    data::Logs logs;
    // 2000 texts of 200 bytes make a frame of over 400,000 bytes, still under the limit but larger
    // than a socket buffer.
    for (int i = 0; i < 2000; ++i)
        logs.entries.push_back({static_cast<std::uint64_t>(i), "INFO", "t", std::string(200, 'x')});
    auto big = IpcMessage{testing::kId, Response::success(std::move(logs)), 1};
    // Both messages cross the same pair in turn, so the second also shows the first left no stray
    // bytes.
    for (const auto& m : {gen.message(), big}) {
        auto got = run(io, send_then_receive(left, right, m));
        ASSERT_TRUE(got.has_value() && got->has_value());
        EXPECT_EQ(**got, m);
    }
}

asio::awaitable<std::expected<void, TransportError>> send_one(FramedStream& s, IpcMessage m) {
    co_return co_await s.send(m);
}

// The peer is closed first, so the write fails and send reports an Io-kind error wrapping the
// system's "Broken pipe" text.
TEST(FramedStreamTest, SendingToAClosedPeerIsAnIoError) {
    Pair p;
    p.peer.close();
    auto sent = run(p.io, send_one(p.stream(), testing::request(command::GetStatus{})));
    ASSERT_FALSE(sent.has_value());
    EXPECT_EQ(sent.error().kind(), TransportError::Kind::Io);
    EXPECT_EQ(sent.error().message(), "I/O error: Broken pipe");
}

}  // namespace
}  // namespace qorb::transport
