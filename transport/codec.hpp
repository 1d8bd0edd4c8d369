#pragma once
// The compact binary encoding: no field names, no tags, no padding. A value is its fields in
// declaration order; integers are LEB128 varints, bools and option tags one byte, floats 8
// bytes little-endian, texts and lists a varint length then the content, enumerations a
// varint variant index then the variant's fields.
//
// The reader trusts nothing: every length is checked against the bytes left, varints are
// bounded by their type's width, and lengths never drive allocation beyond what the input
// could actually hold. Nor do the values themselves: a list element costs its in-memory size
// however few bytes it took (an empty text is one byte on the wire and a whole string object
// in memory), so the reader keeps an account of what it has built and refuses input that
// would grow past a few times its own size.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qorb::transport {

// The ways the bytes of a value can break the encoding's rules. The numbers are the kinds'
// stable identities; only these are ever produced.
enum class CodecError : std::uint8_t {
    BufferFull = 2,
    UnexpectedEnd = 4,
    VarintTooLong = 5,
    InvalidBool = 6,
    InvalidUtf8 = 8,
    InvalidOptionTag = 9,
    InvalidValue = 14,
    // The decoded values would take far more memory than the input they came from.
    TooCostly = 15,
};

std::string_view codec_error_text(CodecError error);

template <class T = void>
using CodecResult = std::expected<T, CodecError>;

// Widest varint of each integer width, and the largest value its last byte may carry.
struct VarintLimit {
    std::size_t max_bytes;
    std::uint8_t last_byte_max;
};
inline constexpr VarintLimit kVarint16{3, 0x03};
inline constexpr VarintLimit kVarint32{5, 0x0F};
inline constexpr VarintLimit kVarint64{10, 0x01};

// A list never reserves more than this many bytes' worth of elements up front.
inline constexpr std::size_t kMaxListPreallocBytes = 1 << 20;
// What the decoded values of an input may cost: this many bytes of memory per input byte,
// plus a fixed allowance that every ordinary message stays within.
inline constexpr std::size_t kDecodedBytesPerInputByte = 4;
inline constexpr std::size_t kDecodedBytesAllowance = 64 * 1024;

class Writer {
  public:
    explicit Writer(std::vector<std::uint8_t>& out) : out_(out) {}

    void varint(std::uint64_t value) {
        // Most varints on the wire (tags, indices, lengths) are a single byte.
        if (value < 0x80)
            out_.push_back(static_cast<std::uint8_t>(value));
        else
            varint_slow(value);
    }
    void byte(std::uint8_t b) { out_.push_back(b); }
    void boolean(bool b) { out_.push_back(b ? 1 : 0); }
    void f64(double value);
    void text(std::string_view s);                // invalid UTF-8 goes out with U+FFFD in its place
    void bytes(std::span<const std::uint8_t> b);  // length-prefixed
    void raw(std::span<const std::uint8_t> b) { out_.insert(out_.end(), b.begin(), b.end()); }

  private:
    void varint_slow(std::uint64_t value);
    std::vector<std::uint8_t>& out_;
};

class Reader {
  public:
    explicit Reader(std::span<const std::uint8_t> in)
        : in_(in), budget_(kDecodedBytesAllowance + kDecodedBytesPerInputByte * in.size()) {}

    CodecResult<std::uint64_t> varint(VarintLimit limit);
    CodecResult<std::uint16_t> u16() { return narrow<std::uint16_t>(kVarint16); }
    CodecResult<std::uint32_t> u32() { return narrow<std::uint32_t>(kVarint32); }
    CodecResult<std::uint64_t> u64() { return varint(kVarint64); }
    CodecResult<std::uint8_t> byte();
    CodecResult<bool> boolean();
    CodecResult<bool> option_tag();  // true: a value follows
    CodecResult<double> f64();
    CodecResult<std::string> text();
    // A length-prefixed byte string; the bytes stay in the input.
    CodecResult<std::span<const std::uint8_t>> bytes();
    CodecResult<std::span<const std::uint8_t>> raw(std::size_t n);
    // A list's element count, and how many elements may be reserved for it.
    CodecResult<std::uint64_t> count();
    std::size_t reserve_hint(std::uint64_t count, std::size_t element_size) const;
    // Accounts for `bytes` of memory about to be spent on decoded values; TooCostly once the
    // input's allowance is used up.
    CodecResult<> charge(std::size_t bytes);

    std::size_t remaining() const { return in_.size() - pos_; }
    std::size_t position() const { return pos_; }

  private:
    template <class T>
    CodecResult<T> narrow(VarintLimit limit) {
        auto v = varint(limit);
        if (!v) return std::unexpected(v.error());
        return static_cast<T>(*v);
    }

    std::span<const std::uint8_t> in_;
    std::size_t pos_ = 0;
    std::size_t budget_;
};

}  // namespace qorb::transport
