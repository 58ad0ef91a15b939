#include "zolto/log/commands/archiveindex/keptruns.hpp"

#include <algorithm>
#include <iterator>
#include <utility>

#include "zolto/log/commands/viewcore/parsememory.hpp"

namespace zolto::log::commands::archiveindex {

using viewcore::ParseMemory;

namespace {

// What the run holds: its parser's room in the bound (the walk stands in
// for a parser made outside a bounded parse), and its text.
std::int64_t run_bytes(const parser::parsercore::BaseResultsParser& parser, const std::string* text) {
    std::int64_t bytes = parser.held_bytes();
    if (bytes == 0) bytes = static_cast<std::int64_t>(parser.approximate_bytes());
    return bytes + (text ? static_cast<std::int64_t>(text->capacity()) : 0);
}

}  // namespace

KeptRuns::KeptRuns(std::size_t limit, Release release) : limit_(limit), release_(std::move(release)) {
    auto reclaim = [this](std::int64_t wanted) { return this->reclaim(wanted); };
    reclaimer_ = ParseMemory::shared().add_reclaimer(std::move(reclaim));
}

KeptRuns::~KeptRuns() { ParseMemory::shared().remove_reclaimer(reclaimer_); }

void KeptRuns::keep(std::size_t position,
                    const std::shared_ptr<const parser::parsercore::BaseResultsParser>& parser,
                    const std::shared_ptr<const std::string>& text) {
    owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
    forget(position);
    if (!parser) return;
    const std::int64_t bytes = run_bytes(*parser, text.get());
    const std::int64_t share = ParseMemory::shared().limit() / 2;
    if (bytes > share) {
        release_(position);
        return;
    }
    while (!recent_.empty() && total_ + bytes > share) release_oldest();
    runs_[position] = recent_.insert(recent_.end(), Run{position, bytes, parser, text});
    total_ += bytes;
    while (runs_.size() > limit_) release_oldest();
}

void KeptRuns::forget(std::size_t position) {
    auto it = runs_.find(position);
    if (it == runs_.end()) return;
    total_ -= it->second->bytes;
    recent_.erase(it->second);
    runs_.erase(it);
}

KeptRuns::Gives KeptRuns::gives(const Run& run) {
    // Whether the archive's hold is the last: only then does letting go free it now.
    const std::shared_ptr<const parser::parsercore::BaseResultsParser> parser = run.parser.lock();
    const std::shared_ptr<const std::string> text = run.text.lock();
    Gives out;
    if (parser) (parser.use_count() <= 2 ? out.now : out.later) += parser->held_bytes();
    if (text) (text.use_count() <= 2 ? out.now : out.later) += static_cast<std::int64_t>(text->capacity());
    return out;
}

std::int64_t KeptRuns::release(std::list<Run>::iterator it) {
    Run run = std::move(*it);
    recent_.erase(it);
    runs_.erase(run.position);
    total_ -= run.bytes;
    const std::int64_t freed = gives(run).now;
    release_(run.position);
    return freed;
}

std::int64_t KeptRuns::release_oldest() { return release(recent_.begin()); }

std::int64_t KeptRuns::reclaim(std::int64_t wanted) {
    if (owner_.load(std::memory_order_relaxed) != std::this_thread::get_id()) return 0;
    // Least recently used first, until what is let go of makes up the
    // want: what comes back now, and what a run that requests still hold
    // gives once they end (its room then comes back by itself, and the
    // waiter is told). When the runs no request holds can give the want
    // now, the held ones stay kept: letting them go would give nothing
    // sooner. The runs after that stay kept too: letting them go would
    // only have them parsed again.
    std::int64_t now = 0;
    for (const Run& run : recent_) now += gives(run).now;
    std::int64_t freed = 0, coming = 0;
    for (auto it = recent_.begin(); it != recent_.end() && freed + coming < wanted;) {
        auto next = std::next(it);
        const Gives run = gives(*it);
        if (now < wanted || run.now > 0) {
            coming += run.later;
            freed += release(it);
        }
        it = next;
    }
    return freed;
}

}  // namespace zolto::log::commands::archiveindex
