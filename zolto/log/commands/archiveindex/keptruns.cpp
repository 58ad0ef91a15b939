#include "zolto/log/commands/archiveindex/keptruns.hpp"

#include <algorithm>
#include <chrono>
#include <iterator>
#include <utility>

#include "zolto/log/commands/settings/settings.hpp"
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

KeptRuns::KeptRuns(std::size_t limit, LetGo let_go) : limit_(limit), let_go_(std::move(let_go)) {
    auto reclaim = [this](std::int64_t wanted) { return this->reclaim(wanted); };
    reclaimer_ = ParseMemory::shared().add_reclaimer(std::move(reclaim));
}

KeptRuns::~KeptRuns() {
    ParseMemory::shared().remove_reclaimer(reclaimer_);
    // A grace under way keeps its loop busy no longer.
    for (const Kept& run : graced_)
        if (auto timer = run.timer.lock()) timer->cancel();
}

void KeptRuns::keep(std::size_t position,
                    const std::shared_ptr<const parser::parsercore::BaseResultsParser>& parser,
                    const std::shared_ptr<const std::string>& text, const boost::asio::any_io_executor* loop) {
    owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
    // A grace under way for this very run goes on when the archive alone
    // tells of a change (its text added): only a request's use starts it again.
    std::weak_ptr<boost::asio::steady_timer> timer;
    std::uint64_t round = 0;
    if (auto it = runs_.find(position); it != runs_.end() && it->second->graced && parser &&
                                        it->second->parser.lock() == parser) {
        timer = it->second->timer;
        round = it->second->round;
        it->second->timer.reset();  // not ended by take_out
    }
    unlist(position);
    if (!parser) return;
    const std::int64_t bytes = run_bytes(*parser, text.get());
    const std::int64_t share = ParseMemory::shared().limit() / 2;
    if (bytes > share) {
        if (settings::LEFT_WORK_GRACE_MS <= 0) {
            let_go_(position);
            return;
        }
        auto it = graced_.insert(graced_.end(), Kept{position, bytes, parser, text, true, timer, round});
        runs_[position] = it;
        graced_total_ += bytes;
        if (loop) {
            start_grace(*it, *loop);
            arm(*loop);
        }
        return;
    }
    if (auto ended = timer.lock()) ended->cancel();
    while (!recent_.empty() && total_ + bytes > share) let_go_oldest();
    runs_[position] = recent_.insert(recent_.end(), Kept{position, bytes, parser, text, false, {}, 0});
    total_ += bytes;
    while (recent_.size() > limit_) let_go_oldest();
}

void KeptRuns::arm(const boost::asio::any_io_executor& loop) {
    for (Kept& run : graced_)
        if (run.timer.expired()) start_grace(run, loop);
}

void KeptRuns::start_grace(Kept& run, const boost::asio::any_io_executor& loop) {
    if (auto under_way = run.timer.lock()) under_way->cancel();
    // The timer is its wait's own: it goes with the wait, or with its loop
    // (a loop gone leaves the run waiting for the next one, arm).
    auto timer = std::make_shared<boost::asio::steady_timer>(
        loop, std::chrono::milliseconds(std::max<std::int64_t>(settings::LEFT_WORK_GRACE_MS, 0)));
    run.timer = timer;
    run.round = ++rounds_;
    std::weak_ptr<KeptRuns*> self = self_;
    timer->async_wait([self, timer, position = run.position, round = run.round](const boost::system::error_code& ec) {
        const std::shared_ptr<KeptRuns*> alive = self.lock();
        if (!ec && alive) (*alive)->grace_passed(position, round);
    });
}

void KeptRuns::grace_passed(std::size_t position, std::uint64_t round) {
    auto it = runs_.find(position);
    if (it == runs_.end() || !it->second->graced || it->second->round != round) return;
    let_go(it->second);
}

KeptRuns::Kept KeptRuns::take_out(std::list<Kept>::iterator it) {
    Kept run = std::move(*it);
    (run.graced ? graced_ : recent_).erase(it);
    runs_.erase(run.position);
    (run.graced ? graced_total_ : total_) -= run.bytes;
    if (auto timer = run.timer.lock()) timer->cancel();
    return run;
}

void KeptRuns::unlist(std::size_t position) {
    auto it = runs_.find(position);
    if (it == runs_.end()) return;
    take_out(it->second);
}

KeptRuns::Gives KeptRuns::gives(const Kept& run) {
    // Whether the archive's hold is the last: only then does letting go free it now.
    const std::shared_ptr<const parser::parsercore::BaseResultsParser> parser = run.parser.lock();
    const std::shared_ptr<const std::string> text = run.text.lock();
    Gives out;
    if (parser) (parser.use_count() <= 2 ? out.now : out.later) += parser->held_bytes();
    if (text) (text.use_count() <= 2 ? out.now : out.later) += static_cast<std::int64_t>(text->capacity());
    return out;
}

std::int64_t KeptRuns::let_go(std::list<Kept>::iterator it) {
    const Kept run = take_out(it);
    const std::int64_t freed = gives(run).now;
    let_go_(run.position);
    return freed;
}

std::int64_t KeptRuns::let_go_oldest() { return let_go(recent_.begin()); }

std::int64_t KeptRuns::reclaim(std::int64_t wanted) {
    if (owner_.load(std::memory_order_relaxed) != std::this_thread::get_id()) return 0;
    // Least recently used first, until what is let go of makes up the
    // want: what comes back now, and what a run that requests still hold
    // gives once they end (its room then comes back by itself, and the
    // waiter is told). When the runs no request holds can give the want
    // now, the held ones stay kept: letting them go would give nothing
    // sooner. The runs after that stay kept too: letting them go would
    // only have them parsed again.
    // The runs kept over their share for a grace go before the others.
    std::int64_t now = 0;
    for (const auto* list : {&graced_, &recent_})
        for (const Kept& run : *list) now += gives(run).now;
    std::int64_t freed = 0, coming = 0;
    for (auto* list : {&graced_, &recent_}) {
        for (auto it = list->begin(); it != list->end() && freed + coming < wanted;) {
            auto next = std::next(it);
            const Gives run = gives(*it);
            if (now < wanted || run.now > 0) {
                coming += run.later;
                freed += let_go(it);
            }
            it = next;
        }
    }
    return freed;
}

}  // namespace zolto::log::commands::archiveindex
