#include "runtime/exit_owner.hpp"

#include <algorithm>

namespace qorb::runtime {

namespace {

// For an end that no caller bounded: a context's own shutdown, a thing adopted after the end.
constexpr auto kOwnBound = std::chrono::seconds(1);

}  // namespace

asio::execution_context::id ExitOwner::id;

void ExitOwner::adopt(std::weak_ptr<void> thing, std::function<void()> stop,
                      std::function<bool(ExitDeadline)> finish) {
    {
        std::lock_guard lock(mu_);
        if (!ended_) {
            // Things that have gone leave their places to new ones, so that a long life of
            // short-lived clients keeps the list short.
            std::erase_if(adopted_, [](const Adopted& a) { return a.thing.expired(); });
            adopted_.push_back(Adopted{std::move(thing), std::move(stop), std::move(finish)});
            return;
        }
    }
    stop();
    finish(std::chrono::steady_clock::now() + kOwnBound);
}

bool ExitOwner::end_all(ExitDeadline deadline) {
    std::vector<Adopted> adopted;
    {
        std::lock_guard lock(mu_);
        ended_ = true;
        adopted.swap(adopted_);
    }
    std::erase_if(adopted, [](const Adopted& a) { return a.thing.expired(); });
    for (auto& a : adopted) a.stop();
    bool all_ended = true;
    for (auto& a : adopted) all_ended = a.finish(deadline) && all_ended;
    return all_ended;
}

void ExitOwner::shutdown() {
    end_all(std::chrono::steady_clock::now() + kOwnBound);
}

ExitOwner& exit_owner(asio::execution_context& context) {
    return asio::use_service<ExitOwner>(context);
}

void keep_forever(std::shared_ptr<void> what) {
    struct Kept {
        std::mutex mu;
        std::vector<std::shared_ptr<void>> things;
    };
    static Kept* kept = new Kept;
    std::lock_guard lock(kept->mu);
    kept->things.push_back(std::move(what));
}

}  // namespace qorb::runtime
