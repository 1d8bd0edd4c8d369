// One message's trip through the codec as each side does it: frame it into a reused write
// buffer, then decode it from a read buffer. Target: under 1 µs per round trip.
#include <benchmark/benchmark.h>

#include "transport/frame.hpp"

namespace {

using namespace qorb::transport;

constexpr RequestId kId = {0x10, 0x32, 0x54, 0x76, 0x98, 0xba, 0x4c, 0xfe,
                           0x81, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};

// A request whose command carries no fields, measured next to the large answer below.
IpcMessage get_status_request() {
    return {kId, Command{command::GetStatus{}}, 1700000000000};
}

// Every field this function sets is filled, including an error text and an IPv6 endpoint, so the
// frame carries the whole status record.
IpcMessage full_status_response() {
    ConnectionStatus s;
    s.state = VpnState::connected();
    s.error = "last handshake attempt timed out";
    s.connected_at = 1700000000;
    s.endpoint = *SocketAddr::parse("[2001:db8::7]:51820");
    s.last_handshake = 1700000100;
    s.tx_bytes = 123456789012;
    s.rx_bytes = 987654321098;
    s.tx_bandwidth = 12500000;
    s.rx_bandwidth = 98000000;
    s.handshake_count = 42;
    s.time_since_last_handshake_secs = 17;
    s.estimated_rtt_ms = 23;
    s.packet_loss_ratio = 0.0125;
    s.connection_duration_secs = 86400;
    return {kId, Response::success(data::Status{s}), 1700000000123};
}

// out reserves 256 bytes and is cleared each pass without losing its capacity, so encoding into it
// stops allocating once it has grown to the frame's size.
void round_trip(benchmark::State& state, const IpcMessage& message) {
    std::vector<std::uint8_t> out;
    out.reserve(256);
    ByteBuffer in;
    for (auto _ : state) {
        out.clear();
        encode_frame(message, out);
        // Each pass appends one whole frame and decodes it at once, as a reader does after a read.
        in.append(out);
        auto decoded = decode_frame(in);
        benchmark::DoNotOptimize(decoded);
        // Both layers of the result must hold a value; otherwise the run stops with an error
        // instead of timing a broken codec.
        if (!decoded || !decoded->has_value()) state.SkipWithError("decode failed");
    }
    // out still holds the last frame encoded, because it is only cleared at the top of the loop.
    state.SetLabel(std::to_string(out.size()) + " bytes");
}

void BM_GetStatusRequest(benchmark::State& state) {
    round_trip(state, get_status_request());
}
void BM_FullStatusResponse(benchmark::State& state) {
    round_trip(state, full_status_response());
}

BENCHMARK(BM_GetStatusRequest);
BENCHMARK(BM_FullStatusResponse);

}  // namespace
