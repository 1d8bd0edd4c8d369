#include "common/utf8.hpp"

namespace qorb::common {
namespace {

// Length of the sequence a lead byte announces, and the allowed range of its second byte
// (narrowed to refuse overlong forms, surrogates and anything above U+10FFFF); 0 when the
// byte cannot start a sequence.
struct Lead {
    std::size_t len;
    std::uint8_t lo, hi;
};

Lead lead(std::uint8_t c) {
    if (c < 0x80) return {1, 0, 0};
    if (c >= 0xC2 && c <= 0xDF) return {2, 0x80, 0xBF};
    if (c == 0xE0) return {3, 0xA0, 0xBF};
    if (c == 0xED) return {3, 0x80, 0x9F};
    if (c >= 0xE1 && c <= 0xEF) return {3, 0x80, 0xBF};
    if (c == 0xF0) return {4, 0x90, 0xBF};
    if (c >= 0xF1 && c <= 0xF3) return {4, 0x80, 0xBF};
    if (c == 0xF4) return {4, 0x80, 0x8F};
    return {0, 0, 0};
}

}  // namespace

bool valid_utf8(std::span<const std::uint8_t> s) {
    std::size_t i = 0;
    const std::size_t n = s.size();
    while (i < n) {
        std::uint8_t c = s[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t len;
        std::uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            if (c == 0xE0) lo = 0xA0;  // overlong
            if (c == 0xED) hi = 0x9F;  // surrogates
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            if (c == 0xF0) lo = 0x90;  // overlong
            if (c == 0xF4) hi = 0x8F;  // above U+10FFFF
        } else {
            return false;
        }
        if (n - i < len) return false;
        if (s[i + 1] < lo || s[i + 1] > hi) return false;
        for (std::size_t k = 2; k < len; ++k)
            if ((s[i + k] & 0xC0) != 0x80) return false;
        i += len;
    }
    return true;
}

std::string lossy_utf8(std::string_view bytes) {
    static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        const Lead l = lead(static_cast<std::uint8_t>(bytes[i]));
        if (l.len == 0) {
            out += kReplacement;
            ++i;
            continue;
        }
        // The sequence holds up to the first byte that does not fit; that byte is not
        // swallowed but starts the next sequence.
        std::size_t good = 1;
        while (good < l.len && i + good < bytes.size()) {
            const auto c = static_cast<std::uint8_t>(bytes[i + good]);
            const bool fits = good == 1 ? (c >= l.lo && c <= l.hi) : (c >= 0x80 && c <= 0xBF);
            if (!fits) break;
            ++good;
        }
        if (good == l.len)
            out.append(bytes.substr(i, l.len));
        else
            out += kReplacement;
        i += good;
    }
    return out;
}

}  // namespace qorb::common
