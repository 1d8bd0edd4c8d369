/*
 * Keeps every invocation in order and answers each run from the pushed script, then from the
 * default. One mutex guards the record, the script and its cursor, so runs from several threads
 * take answers in a single order.
 */
#include "platform/process/testing/recording_runner.hpp"

namespace qorb::process::testing {

std::expected<Output, std::string> RecordingRunner::run(const Invocation& inv) {
    std::lock_guard lock(mu_);
    calls_.push_back(inv);
    // Entries are never removed and next_ only advances, so each pushed answer is used once.
    if (next_ < script_.size()) return script_[next_++];
    return default_;
}

void RecordingRunner::push(std::expected<Output, std::string> answer) {
    std::lock_guard lock(mu_);
    script_.push_back(std::move(answer));
}

void RecordingRunner::set_default(std::expected<Output, std::string> answer) {
    std::lock_guard lock(mu_);
    default_ = std::move(answer);
}

std::vector<Invocation> RecordingRunner::calls() const {
    std::lock_guard lock(mu_);
    return calls_;
}

std::vector<std::string> RecordingRunner::lines() const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& c : calls_) {
        std::string line = c.program;
        for (const auto& a : c.args) line += " " + a;
        out.push_back(std::move(line));
    }
    return out;
}

}  // namespace qorb::process::testing
