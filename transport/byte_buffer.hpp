#pragma once
// A growable byte queue for socket reads: bytes are appended at the back and consumed from
// the front without shifting on every frame; the front is compacted only when the back needs
// room.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace qorb::transport {

class ByteBuffer {
  public:
    explicit ByteBuffer(std::size_t capacity = 8192) : data_(capacity) {}

    std::span<const std::uint8_t> readable() const {
        return {data_.data() + begin_, end_ - begin_};
    }
    std::size_t size() const { return end_ - begin_; }
    bool empty() const { return begin_ == end_; }
    std::size_t capacity() const { return data_.size(); }

    static constexpr std::size_t kUnbounded = static_cast<std::size_t>(-1);

    void consume(std::size_t n);
    // Room for at least `additional` more bytes after the readable ones. When the buffer has to
    // grow it doubles, but leaves room for no more than `at_most` bytes (or `additional`, if
    // that is more) after the readable ones; a limit within an eighth past the doubling is
    // taken at once.
    void reserve(std::size_t additional, std::size_t at_most = kUnbounded);
    // The free room at the back, at least `min` bytes, grown as reserve() grows it; fill it,
    // then commit() what was written.
    std::span<std::uint8_t> prepare(std::size_t min, std::size_t at_most = kUnbounded);
    void commit(std::size_t n) { end_ += n; }
    void append(std::span<const std::uint8_t> bytes);

  private:
    std::vector<std::uint8_t> data_;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
};

}  // namespace qorb::transport
