// The service and the application read frames from a peer they do not trust: whatever the
// bytes, decoding ends in a message, a wait for more bytes or an error, and never reads past
// what arrived. The input is cut in two at a point it names itself, as a socket may deliver it.
#include <cstddef>
#include <cstdint>
#include <span>

#include "transport/frame.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace qorb::transport;
    if (size == 0) return 0;
    std::span<const std::uint8_t> rest(data + 1, size - 1);
    std::size_t cut = rest.empty() ? 0 : data[0] % (rest.size() + 1);

    ByteBuffer in(64);
    for (auto part : {rest.first(cut), rest.subspan(cut)}) {
        in.append(part);
        // Each pass consumes a whole frame or stops: the bound only guards against a fault.
        for (int frames = 0; frames < 1024; ++frames) {
            auto decoded = decode_frame(in);
            if (!decoded) break;
            if (!decoded->has_value()) break;
            std::vector<std::uint8_t> again;
            encode_frame(**decoded, again);
        }
    }
    return 0;
}
