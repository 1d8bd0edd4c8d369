#include "runtime/lanes.hpp"

#include <algorithm>

namespace qorb::runtime {
namespace {

// Enough lanes that busy clients rarely queue behind each other; an idle lane is one thread
// asleep.
unsigned lane_count() {
    return std::clamp(std::thread::hardware_concurrency(), 2u, 8u);
}

// Where a context's runtime keeps its lanes.
class LaneDirectory final : public asio::execution_context::service {
  public:
    static asio::execution_context::id id;
    explicit LaneDirectory(asio::execution_context& owner) : service(owner) {}
    Lanes* lanes = nullptr;

  private:
    void shutdown() override {}
};
asio::execution_context::id LaneDirectory::id;

}  // namespace

Lanes::~Lanes() {
    stop();
}

asio::any_io_executor Lanes::next() {
    std::lock_guard lock(mu_);
    if (contexts_.empty()) {
        const unsigned count = lane_count();
        for (unsigned i = 0; i < count; ++i) {
            // One thread runs each: the hint lets a lane keep what it posts to itself.
            contexts_.push_back(std::make_unique<asio::io_context>(1));
            guards_.emplace_back(contexts_.back()->get_executor());
        }
        if (!stopped_)
            for (auto& context : contexts_)
                threads_.emplace_back([&context = *context] { context.run(); });
    }
    return contexts_[next_++ % contexts_.size()]->get_executor();
}

void Lanes::stop() {
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(mu_);
        stopped_ = true;
        guards_.clear();
        for (auto& context : contexts_) context->stop();
        threads.swap(threads_);
    }
    for (auto& t : threads) {
        if (t.get_id() == std::this_thread::get_id())
            t.detach();  // a lane's own task stopped the runtime: it ends as it returns
        else
            t.join();
    }
}

void attach_lanes(asio::execution_context& context, Lanes* lanes) {
    asio::use_service<LaneDirectory>(context).lanes = lanes;
}

std::optional<asio::any_io_executor> next_lane(asio::execution_context& context) {
    if (!asio::has_service<LaneDirectory>(context)) return std::nullopt;
    Lanes* lanes = asio::use_service<LaneDirectory>(context).lanes;
    if (!lanes) return std::nullopt;
    return lanes->next();
}

}  // namespace qorb::runtime
