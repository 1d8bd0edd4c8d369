/*
 * Implements the encoding's writer and reader. The writer appends varints, little-endian doubles
 * and length-prefixed texts and bytes to a caller's vector. The reader walks its span with a
 * position that only moves forward, and returns a CodecError at the first broken rule. Lengths are
 * checked against the bytes left before anything is taken, and each text is paid from the reader's
 * memory budget before it is copied out.
 */
#include "transport/codec.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

#include "common/utf8.hpp"

namespace qorb::transport {

std::string_view codec_error_text(CodecError error) {
    switch (error) {
        case CodecError::BufferFull:
            return "The serialize buffer is full";
        case CodecError::UnexpectedEnd:
            return "Hit the end of buffer, expected more data";
        case CodecError::VarintTooLong:
            return "A variable-length integer did not terminate within the size of its type";
        case CodecError::InvalidBool:
            return "Found a bool that wasn't 0 or 1";
        case CodecError::InvalidUtf8:
            return "Tried to parse invalid utf-8";
        case CodecError::InvalidOptionTag:
            return "Found an Option discriminant that wasn't 0 or 1";
        case CodecError::InvalidValue:
            return "Deserialization failed: a value its type does not allow";
        case CodecError::TooCostly:
            return "Decoded values would take too much memory";
    }
    // Reached only for a value outside the enumerators, which reads as InvalidValue.
    return "Deserialization failed: a value its type does not allow";
}

void Writer::varint_slow(std::uint64_t value) {
    // Built in a local array and appended once: one capacity check instead of one per byte.
    std::uint8_t buf[kVarint64.max_bytes];
    std::size_t n = 0;
    // Low seven bits go first, and each byte but the last has its top bit set. For 300 this gives
    // 0xAC (0x2C with its continuation bit), then 300 >> 7 = 2, written as 0x02.
    while (value >= 0x80) {
        buf[n++] = static_cast<std::uint8_t>(value | 0x80);
        value >>= 7;
    }
    buf[n++] = static_cast<std::uint8_t>(value);
    out_.insert(out_.end(), buf, buf + n);
}

void Writer::f64(double value) {
    // bit_cast keeps the exact IEEE bits, so -0.0 and NaN payloads survive, written least
    // significant byte first.
    auto bits = std::bit_cast<std::uint64_t>(value);
    std::uint8_t buf[8];
    for (int i = 0; i < 8; ++i) buf[i] = static_cast<std::uint8_t>(bits >> (8 * i));
    out_.insert(out_.end(), buf, buf + 8);
}

void Writer::text(std::string_view s) {
    // A text on the wire is UTF-8 or the peer refuses the whole message. Our strings may carry
    // raw bytes (system messages, file names, a parser's quote of bad input); rather than
    // making every answer or log entry that holds one undeliverable, such a text goes out
    // with its broken sequences replaced.
    if (!common::valid_utf8(s)) {
        // The length written is that of the repaired text, which can differ from s.size().
        const std::string fixed = common::lossy_utf8(s);
        varint(fixed.size());
        out_.insert(out_.end(), fixed.begin(), fixed.end());
        return;
    }
    varint(s.size());
    out_.insert(out_.end(), s.begin(), s.end());
}

void Writer::bytes(std::span<const std::uint8_t> b) {
    varint(b.size());
    raw(b);
}

CodecResult<std::uint64_t> Reader::varint(VarintLimit limit) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < limit.max_bytes; ++i) {
        if (pos_ >= in_.size()) return std::unexpected(CodecError::UnexpectedEnd);
        std::uint8_t b = in_[pos_++];
        // Byte i carries bits 7*i and up, so the value is assembled least significant group first.
        value |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
        if ((b & 0x80) == 0) {
            // Only the widest allowed byte is bounded. For kVarint32, five bytes give 28 bits from
            // the first four, so the fifth may carry 4 more (0x0F) and 0x10 fails. This keeps
            // narrow()'s cast from dropping bits.
            if (i == limit.max_bytes - 1 && b > limit.last_byte_max)
                return std::unexpected(CodecError::VarintTooLong);
            return value;
        }
    }
    // Every allowed byte had its continuation bit set.
    return std::unexpected(CodecError::VarintTooLong);
}

CodecResult<std::uint8_t> Reader::byte() {
    if (pos_ >= in_.size()) return std::unexpected(CodecError::UnexpectedEnd);
    return in_[pos_++];
}

CodecResult<bool> Reader::boolean() {
    auto b = byte();
    if (!b) return std::unexpected(b.error());
    if (*b > 1) return std::unexpected(CodecError::InvalidBool);
    return *b == 1;
}

CodecResult<bool> Reader::option_tag() {
    auto b = byte();
    if (!b) return std::unexpected(b.error());
    if (*b > 1) return std::unexpected(CodecError::InvalidOptionTag);
    return *b == 1;
}

CodecResult<double> Reader::f64() {
    auto r = raw(8);
    if (!r) return std::unexpected(r.error());
    std::uint64_t bits = 0;
    for (int i = 0; i < 8; ++i) bits |= static_cast<std::uint64_t>((*r)[i]) << (8 * i);
    return std::bit_cast<double>(bits);
}

CodecResult<std::span<const std::uint8_t>> Reader::raw(std::size_t n) {
    // Checked before subspan, so the span stays in bounds and a failed read leaves the position
    // unmoved.
    if (n > remaining()) return std::unexpected(CodecError::UnexpectedEnd);
    auto out = in_.subspan(pos_, n);
    pos_ += n;
    return out;
}

CodecResult<std::span<const std::uint8_t>> Reader::bytes() {
    auto n = varint(kVarint64);
    if (!n) return std::unexpected(n.error());
    // Compared as 64 bits before the cast, so a huge announced length fails here instead of
    // wrapping in size_t.
    if (*n > remaining()) return std::unexpected(CodecError::UnexpectedEnd);
    return raw(static_cast<std::size_t>(*n));
}

CodecResult<std::string> Reader::text() {
    auto b = bytes();
    if (!b) return std::unexpected(b.error());
    // The copy is paid for before the UTF-8 check and the copy itself. The text's bytes stay
    // consumed whichever check fails.
    if (auto paid = charge(b->size()); !paid) return std::unexpected(paid.error());
    if (!common::valid_utf8(*b)) return std::unexpected(CodecError::InvalidUtf8);
    return std::string(reinterpret_cast<const char*>(b->data()), b->size());
}

CodecResult<std::uint64_t> Reader::count() {
    return varint(kVarint64);
}

std::size_t Reader::reserve_hint(std::uint64_t count, std::size_t element_size) const {
    // A count beyond the bytes left reserves nothing. Otherwise the reservation is capped by
    // bytes: with 32-byte elements, at most 32768 are reserved.
    if (count > remaining()) return 0;
    return std::min<std::size_t>(static_cast<std::size_t>(count),
                                 kMaxListPreallocBytes / std::max<std::size_t>(element_size, 1));
}

CodecResult<> Reader::charge(std::size_t bytes) {
    // The budget starts at 64 KiB plus four bytes per input byte. For example, a 1000-byte input
    // may build 69536 bytes.
    if (bytes > budget_) return std::unexpected(CodecError::TooCostly);
    budget_ -= bytes;
    return {};
}

}  // namespace qorb::transport
