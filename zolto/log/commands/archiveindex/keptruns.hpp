// The parsed runs the archive index keeps (each archive's results parser,
// its document and its shared /results/{id} text), bounded by count and by
// memory: up to half of the one parse memory bound (viewcore::ParseMemory)
// so that parses and the derived caches keep room, the least recently used
// runs let go of first. What a run holds is counted in the bound by the
// run itself, for as long as it lives (its parser's room, the text's
// viewcore::bounded_text), not by this list: keeping a run takes nothing
// from the bound, and letting go of one drops only the list's hold (the
// caller's LetGo function makes the archive let go of it). A request
// that holds the run goes on with it; its room comes back when the last
// holder lets go. A run let go of is parsed again (or read from its
// cache) when next asked for.
//
// A run alone over that share is not let go of as soon as it is used: a
// client whose own timeout ended its request asks again within moments,
// and a big run parsed anew for each try costs seconds of a worker each
// time. It is kept apart, outside the share and the count, for the grace
// after its last use (settings::LEFT_WORK_GRACE_MS, on the loop's timer);
// the reclaimer lets go of it before any other run, and it goes once the
// grace has passed unused.
//
// Callers: ArchiveManager, on the event loop thread only (not thread-safe).
// The parse memory bound asks the registered reclaimer for room from any
// thread; it lets go of runs only when asked on the thread that keeps them
// (the loop) and gives 0 elsewhere, so no archive is touched from a worker.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>

#include "zolto/log/commands/parser/parsercore/parsercore.hpp"

namespace zolto::log::commands::archiveindex {

class KeptRuns {
public:
    // Lets go of what the archive at `position` keeps of its parse.
    using LetGo = std::function<void(std::size_t position)>;

    // At most `limit` runs kept.
    KeptRuns(std::size_t limit, LetGo let_go);
    ~KeptRuns();
    KeptRuns(const KeptRuns&) = delete;
    KeptRuns& operator=(const KeptRuns&) = delete;

    // The run at `position` was used now: it holds `parser` and the
    // document text `text` (null: none). Others are let go of, least
    // recently used first, while the kept runs pass their share of the
    // bound; past the count the least recently used others go. A null
    // parser: nothing is kept (unlist).
    // A run alone over its share is kept for the grace (see above); with
    // `loop`, a request's use, the grace starts again now on that loop's
    // timer, and so does the grace of every such run still waiting for
    // one. Without it (the archive's run changed: parsed, its text added)
    // a grace under way for the same parser goes on, and a new one waits
    // for the next call with a loop (arm). A grace of 0: let go of at once.
    void keep(std::size_t position, const std::shared_ptr<const parser::parsercore::BaseResultsParser>& parser,
              const std::shared_ptr<const std::string>& text, const boost::asio::any_io_executor* loop = nullptr);
    // Starts on `loop` the grace of the runs kept over their share that
    // wait for one (kept without a loop, or whose loop has gone): for a
    // request that ends without a use (it failed).
    void arm(const boost::asio::any_io_executor& loop);
    // No longer in the list (the caller lets go of it, or parses it
    // again). Not let go of through LetGo: no bytes move.
    void unlist(std::size_t position);

    bool kept(std::size_t position) const { return runs_.contains(position); }
    std::size_t size() const { return runs_.size(); }
    // What the kept runs hold together: their parsers' and texts' bytes.
    std::int64_t bytes() const { return total_ + graced_total_; }

    // The reclaimer: lets go of the least recently used runs until what
    // they give back makes up `wanted` bytes, counting what a run some
    // request still holds gives once that request ends; when the runs no
    // request holds can give it now, of those alone. The others stay kept.
    // The runs kept over their share for a grace come first.
    // Returns what comes back now. On the keeping thread; 0 on any other.
    std::int64_t reclaim(std::int64_t wanted);

private:
    struct Kept {
        std::size_t position;
        std::int64_t bytes = 0;
        std::weak_ptr<const parser::parsercore::BaseResultsParser> parser;
        std::weak_ptr<const std::string> text;
        // Kept over its share for a grace (in graced_): the timer of the
        // grace under way (none: waits for one), and its round, which an
        // expiry must match.
        bool graced = false;
        std::weak_ptr<boost::asio::steady_timer> timer;
        std::uint64_t round = 0;
    };
    // What letting go of the run gives back: now (its parser's room and
    // its text's bytes where the list's archive holds the last reference),
    // and later (what requests still hold).
    struct Gives {
        std::int64_t now = 0, later = 0;
    };
    static Gives gives(const Kept& run);
    // Takes the run out and lets go of it; the bytes that go back once the
    // frees it started are done.
    std::int64_t let_go(std::list<Kept>::iterator it);
    std::int64_t let_go_oldest();
    // Takes the run out of its list and its totals; its grace ends.
    Kept take_out(std::list<Kept>::iterator it);
    // Starts the run's grace on `loop`, ending one under way.
    void start_grace(Kept& run, const boost::asio::any_io_executor& loop);
    void grace_passed(std::size_t position, std::uint64_t round);

    std::size_t limit_;
    LetGo let_go_;
    std::list<Kept> recent_;  // least recently used first
    // Runs alone over their share, kept for a grace; outside the share and the count.
    std::list<Kept> graced_;
    std::unordered_map<std::size_t, std::list<Kept>::iterator> runs_;
    std::int64_t total_ = 0, graced_total_ = 0;
    std::uint64_t rounds_ = 0;
    // What a grace's expiry finds while this list lives; gone with it.
    std::shared_ptr<KeptRuns*> self_ = std::make_shared<KeptRuns*>(this);
    // The thread that keeps runs: the only one the reclaimer acts on.
    std::atomic<std::thread::id> owner_{};
    std::uint64_t reclaimer_ = 0;
};

}  // namespace zolto::log::commands::archiveindex
