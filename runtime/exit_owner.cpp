#include "runtime/exit_owner.hpp"

#include <algorithm>

namespace qorb::runtime {

asio::execution_context::id ExitOwner::id;

void ExitOwner::adopt(std::weak_ptr<void> thing, std::function<void()> end) {
    {
        std::lock_guard lock(mu_);
        if (!ended_) {
            // Things that have gone leave their places to new ones, so that a long life of
            // short-lived clients keeps the list short.
            std::erase_if(adopted_, [](const Adopted& a) { return a.thing.expired(); });
            adopted_.push_back(Adopted{std::move(thing), std::move(end)});
            return;
        }
    }
    end();
}

void ExitOwner::end_all() {
    std::vector<Adopted> adopted;
    {
        std::lock_guard lock(mu_);
        ended_ = true;
        adopted.swap(adopted_);
    }
    for (auto& a : adopted)
        if (!a.thing.expired()) a.end();
}

ExitOwner& exit_owner(asio::execution_context& context) {
    return asio::use_service<ExitOwner>(context);
}

}  // namespace qorb::runtime
