#include "zolto/log/commands/archiveindex/keptruns.hpp"

#include <utility>

#include "zolto/log/commands/viewcore/parsememory.hpp"

namespace zolto::log::commands::archiveindex {

using viewcore::ParseMemory;

KeptRuns::KeptRuns(std::size_t limit, Release release) : limit_(limit), release_(std::move(release)) {
    auto reclaim = [this](std::int64_t wanted) { return this->reclaim(wanted); };
    reclaimer_ = ParseMemory::shared().add_reclaimer(std::move(reclaim));
}

KeptRuns::~KeptRuns() {
    ParseMemory::shared().remove_reclaimer(reclaimer_);
    // The archives go with their owner; their room goes back here.
    ParseMemory::shared().give_back(total_);
}

void KeptRuns::keep(std::size_t position,
                    const std::shared_ptr<const parser::parsercore::BaseResultsParser>& parser,
                    std::size_t text_bytes, bool in_use) {
    owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
    if (!parser) {
        forget(position);
        return;
    }
    Run run;
    run.position = position;
    // Out of the list while the bound is asked for room: a reclaim meanwhile
    // lets go of the others only.
    if (auto it = runs_.find(position); it != runs_.end()) {
        run = std::move(*it->second);
        recent_.erase(it->second);
        runs_.erase(it);
        total_ -= run.bytes;
    }
    // Owner-compared: a parser made later at the same address is another
    // one. A walk of a big document takes a while: once per parse and
    // decoding, not once per page.
    const bool measured = !run.measured.owner_before(parser) && !parser.owner_before(run.measured) &&
                          run.decoded == parser->fully_decoded();
    if (!measured) {
        run.measured = parser;
        run.decoded = parser->fully_decoded();
        run.document_bytes = static_cast<std::int64_t>(parser->approximate_bytes());
    }
    ParseMemory& memory = ParseMemory::shared();
    const std::int64_t held = run.bytes;
    const std::int64_t bytes = run.document_bytes + static_cast<std::int64_t>(text_bytes);
    const std::int64_t share = memory.limit() / 2;
    bool fits = bytes <= share;
    if (fits) {
        std::int64_t freed = 0;
        while (!recent_.empty() && total_ + bytes > share) freed += release_oldest();
        memory.give_back(freed);
        if (bytes > held) fits = memory.try_take(bytes - held);
    }
    if (!fits) {
        memory.give_back(held);
        if (!in_use) release_(position);
        return;
    }
    if (bytes < held) memory.give_back(held - bytes);
    run.bytes = bytes;
    runs_[position] = recent_.insert(recent_.end(), std::move(run));
    total_ += bytes;
    std::int64_t freed = 0;
    while (runs_.size() > limit_) freed += release_oldest();
    memory.give_back(freed);
}

void KeptRuns::forget(std::size_t position) {
    auto it = runs_.find(position);
    if (it == runs_.end()) return;
    const std::int64_t bytes = it->second->bytes;
    recent_.erase(it->second);
    runs_.erase(it);
    total_ -= bytes;
    ParseMemory::shared().give_back(bytes);
}

std::int64_t KeptRuns::release_oldest() {
    Run run = std::move(recent_.front());
    recent_.pop_front();
    runs_.erase(run.position);
    total_ -= run.bytes;
    // Let go of before its room is handed on.
    release_(run.position);
    return run.bytes;
}

std::int64_t KeptRuns::reclaim(std::int64_t wanted) {
    if (owner_.load(std::memory_order_relaxed) != std::this_thread::get_id()) return 0;
    std::int64_t freed = 0;
    while (!recent_.empty() && freed < wanted) freed += release_oldest();
    ParseMemory::shared().give_back(freed);
    return freed;
}

}  // namespace zolto::log::commands::archiveindex
