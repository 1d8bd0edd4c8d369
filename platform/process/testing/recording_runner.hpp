#pragma once
// Test kit: a runner that records every invocation and answers from a script (in order, then
// the default), so tests assert the exact command forms without running anything.
#include <cstddef>
#include <expected>
#include <mutex>
#include <string>
#include <vector>

#include "platform/process/process.hpp"

namespace qorb::process::testing {

class RecordingRunner final : public Runner {
  public:
    std::expected<Output, std::string> run(const Invocation& inv) override;

    void push(std::expected<Output, std::string> answer);
    void set_default(std::expected<Output, std::string> answer);
    std::vector<Invocation> calls() const;
    // Each call as one line: program and args joined by single blanks.
    std::vector<std::string> lines() const;

  private:
    mutable std::mutex mu_;
    std::vector<Invocation> calls_;
    std::vector<std::expected<Output, std::string>> script_;
    std::size_t next_ = 0;
    std::expected<Output, std::string> default_ = Output{};
};

}  // namespace qorb::process::testing
