#pragma once
// A loopback listener whose accept queue is full: the kernel drops every further SYN, so a new
// connection attempt to it is never answered and can only end by its own time-out. Stands in
// for a server behind a link that silently drops packets, without leaving loopback.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qorb::http::testing {

class FullBacklogListener {
  public:
    FullBacklogListener();
    ~FullBacklogListener();
    FullBacklogListener(const FullBacklogListener&) = delete;
    FullBacklogListener& operator=(const FullBacklogListener&) = delete;

    std::uint16_t port() const { return port_; }
    // "http://127.0.0.1:{port}{path}"
    std::string url(std::string_view path) const;

  private:
    int listener_ = -1;
    std::vector<int> fillers_;
    std::uint16_t port_ = 0;
};

}  // namespace qorb::http::testing
