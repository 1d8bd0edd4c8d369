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

    void consume(std::size_t n);
    // Room for at least `additional` more bytes after the readable ones.
    void reserve(std::size_t additional);
    // The free room at the back, at least `min` bytes; fill it, then commit() what was written.
    std::span<std::uint8_t> prepare(std::size_t min);
    void commit(std::size_t n) { end_ += n; }
    void append(std::span<const std::uint8_t> bytes);

  private:
    std::vector<std::uint8_t> data_;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
};

}  // namespace qorb::transport
