// The parsed runs the archive index keeps (each archive's results parser,
// its document and its shared /results/{id} text), bounded by count and by
// memory: the bytes they hold are taken from the one parse memory bound
// (viewcore::ParseMemory), up to half of it so that parses and the derived
// caches keep room, and the least recently used runs are let go of first.
// A run let go of is parsed again (or read from its cache) when next asked
// for; the caller's release function does the letting go.
//
// Callers: ArchiveManager, on the event loop thread only (not thread-safe).
// The parse memory bound asks the registered reclaimer for room from any
// thread; it lets go of runs only when asked on the thread that keeps them
// (the loop) and gives 0 elsewhere, so no archive is touched from a worker.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <thread>
#include <unordered_map>

#include "zolto/log/commands/parser/parsercore/parsercore.hpp"

namespace zolto::log::commands::archiveindex {

class KeptRuns {
public:
    // Lets go of what the archive at `position` keeps of its parse.
    using Release = std::function<void(std::size_t position)>;

    // At most `limit` runs kept.
    KeptRuns(std::size_t limit, Release release);
    ~KeptRuns();
    KeptRuns(const KeptRuns&) = delete;
    KeptRuns& operator=(const KeptRuns&) = delete;

    // The run at `position` was used now: it holds `parser` (its size
    // measured once per parser and state of decoding) and a document text
    // of `text_bytes`. What it holds more than before is taken from the
    // bound, other runs let go of first when there is no room; a run that
    // still does not fit, or alone passes its share of the bound, is let
    // go of too, unless `in_use` (the caller goes on with it: its text is
    // made next), when it stays, uncounted until kept again. Past the
    // count the least recently used others go. A null parser: nothing is
    // kept (forget).
    void keep(std::size_t position, const std::shared_ptr<const parser::parsercore::BaseResultsParser>& parser,
              std::size_t text_bytes, bool in_use = false);
    // No longer counted (the caller lets go of it, or parses it again);
    // its bytes go back to the bound. Not released through Release.
    void forget(std::size_t position);

    bool kept(std::size_t position) const { return runs_.contains(position); }
    std::size_t size() const { return runs_.size(); }
    // What the kept runs hold together, as taken from the bound.
    std::int64_t bytes() const { return total_; }

    // The reclaimer: lets go of the least recently used runs until `wanted`
    // bytes went back, on the keeping thread; 0 on any other.
    std::int64_t reclaim(std::int64_t wanted);

private:
    struct Run {
        std::size_t position;
        std::int64_t bytes = 0;
        // What the document's share of `bytes` was measured from.
        std::weak_ptr<const parser::parsercore::BaseResultsParser> measured;
        bool decoded = false;
        std::int64_t document_bytes = 0;
    };
    // Takes the oldest run out and lets go of it; its bytes.
    std::int64_t release_oldest();

    std::size_t limit_;
    Release release_;
    std::list<Run> recent_;  // least recently used first
    std::unordered_map<std::size_t, std::list<Run>::iterator> runs_;
    std::int64_t total_ = 0;
    // The thread that keeps runs: the only one the reclaimer acts on.
    std::atomic<std::thread::id> owner_{};
    std::uint64_t reclaimer_ = 0;
};

}  // namespace zolto::log::commands::archiveindex
