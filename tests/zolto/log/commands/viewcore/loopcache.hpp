// A stand-in for a cache that keeps bytes of the parse memory bound and
// lets go of them only when asked on the loop's thread, as the index's
// kept runs do: for tests of what waits for room. It is one of the bound's
// reclaimers while it lives. Made and used on the thread that runs the
// test's loop.
#pragma once

#include <cstdint>
#include <thread>
#include <utility>

#include "zolto/log/commands/viewcore/parsememory.hpp"

namespace zolto::log::commands::viewcore::testing {

class LoopCache {
public:
    LoopCache() {
        auto reclaim = [this](std::int64_t) -> std::int64_t {
            if (std::this_thread::get_id() != loop_ || held_ == 0) return 0;
            const std::int64_t freed = std::exchange(held_, 0);
            ParseMemory::shared().give_back(freed);
            return freed;
        };
        reclaimer_ = ParseMemory::shared().add_reclaimer(std::move(reclaim));
    }
    ~LoopCache() {
        ParseMemory::shared().remove_reclaimer(reclaimer_);
        ParseMemory::shared().give_back(held_);
    }
    LoopCache(const LoopCache&) = delete;
    LoopCache& operator=(const LoopCache&) = delete;

    // Keeps an entry of `bytes` when they fit the bound.
    bool keep(std::int64_t bytes) {
        if (!ParseMemory::shared().try_take(bytes)) return false;
        held_ += bytes;
        return true;
    }
    std::int64_t held() const { return held_; }

private:
    const std::thread::id loop_ = std::this_thread::get_id();
    std::int64_t held_ = 0;
    std::uint64_t reclaimer_ = 0;
};

}  // namespace zolto::log::commands::viewcore::testing
