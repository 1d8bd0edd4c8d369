#include "transport/byte_buffer.hpp"

#include <algorithm>
#include <cstring>

namespace qorb::transport {

void ByteBuffer::consume(std::size_t n) {
    begin_ += std::min(n, size());
    if (begin_ == end_) begin_ = end_ = 0;
}

void ByteBuffer::reserve(std::size_t additional, std::size_t at_most) {
    if (data_.size() - end_ >= additional) return;
    if (begin_ > 0) {
        std::memmove(data_.data(), data_.data() + begin_, size());
        end_ -= begin_;
        begin_ = 0;
    }
    if (data_.size() - end_ >= additional) return;
    const std::size_t doubled = std::max(data_.size() * 2, end_ + additional);
    const std::size_t room = std::max(additional, at_most);
    // A limit just past the doubling (a frame of 1 MiB and its 4 length bytes) is taken at
    // once rather than by one more copy of the whole buffer for the last few bytes.
    data_.resize(room <= doubled - end_ + doubled / 8 ? end_ + room : doubled);
}

std::span<std::uint8_t> ByteBuffer::prepare(std::size_t min, std::size_t at_most) {
    reserve(min, at_most);
    return {data_.data() + end_, data_.size() - end_};
}

void ByteBuffer::append(std::span<const std::uint8_t> bytes) {
    auto room = prepare(bytes.size());
    std::memcpy(room.data(), bytes.data(), bytes.size());
    commit(bytes.size());
}

}  // namespace qorb::transport
