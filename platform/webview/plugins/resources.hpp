#pragma once
// Native objects the page holds by number (a "resource id", `rid`): images, menus, trays, open
// files, HTTP responses, found updates. The page closes them with plugin:resources|close; a
// command given the id of a closed resource, or of one of another kind, is refused.
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace qorb::webview::plugins {

using Rid = std::uint32_t;

class Resources {
  public:
    template <class T>
    Rid add(std::shared_ptr<T> object) {
        std::lock_guard lock(mu_);
        const Rid rid = next_++;
        table_[rid] = std::static_pointer_cast<void>(std::move(object));
        kinds_[rid] = &kind_tag<T>;
        return rid;
    }

    // The object, or "resource id RID is invalid" when it is gone or of another kind.
    template <class T>
    std::expected<std::shared_ptr<T>, std::string> get(Rid rid) const {
        std::lock_guard lock(mu_);
        const auto it = table_.find(rid);
        if (it == table_.end() || kinds_.at(rid) != &kind_tag<T>)
            return std::unexpected(invalid(rid));
        return std::static_pointer_cast<T>(it->second);
    }

    // False when nothing was open under that id.
    bool close(Rid rid) {
        std::shared_ptr<void> dropped;  // released after the lock, its destructor may be slow
        std::lock_guard lock(mu_);
        const auto it = table_.find(rid);
        if (it == table_.end()) return false;
        dropped = std::move(it->second);
        table_.erase(it);
        kinds_.erase(rid);
        return true;
    }

    // Closes every resource.
    void clear() {
        std::map<Rid, std::shared_ptr<void>> dropped;  // released after the lock, as in close()
        std::lock_guard lock(mu_);
        dropped.swap(table_);
        kinds_.clear();
    }

    static std::string invalid(Rid rid);

  private:
    template <class T>
    static inline const char kind_tag = 0;

    mutable std::mutex mu_;
    Rid next_ = 1;
    std::map<Rid, std::shared_ptr<void>> table_;
    std::map<Rid, const char*> kinds_;
};

}  // namespace qorb::webview::plugins
