// The parsed runs the archive index keeps (each archive's results parser,
// its document and its shared /results/{id} text), bounded by count and by
// memory: what they hold is counted in the one parse memory bound
// (viewcore::ParseMemory), up to half of it so that parses and the derived
// caches keep room, and the least recently used runs are let go of first.
// A document's bytes are taken here; its text counts itself for as long as
// it lives (viewcore::bounded_text), since a reader sending it may keep it
// past its run's keeping, so it is neither taken nor given back here.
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
#include <string>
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
    // measured once per parser and state of decoding) and the document
    // text `text` (null: none). What its document holds more than before
    // is taken from the bound, other runs let go of first when there is no room; a run that
    // still does not fit, or alone passes its share of the bound, is let
    // go of too, unless `in_use` (the caller goes on with it: its text is
    // made next), when it stays, uncounted until kept again. Past the
    // count the least recently used others go. A null parser: nothing is
    // kept (forget).
    void keep(std::size_t position, const std::shared_ptr<const parser::parsercore::BaseResultsParser>& parser,
              const std::shared_ptr<const std::string>& text, bool in_use = false);
    // No longer counted (the caller lets go of it, or parses it again);
    // its bytes go back to the bound. Not released through Release.
    void forget(std::size_t position);

    bool kept(std::size_t position) const { return runs_.contains(position); }
    std::size_t size() const { return runs_.size(); }
    // What the kept runs hold together: their documents, as taken from
    // the bound, and their texts.
    std::int64_t bytes() const { return total_ + texts_; }

    // The reclaimer: lets go of the least recently used runs until `wanted`
    // bytes went back, on the keeping thread; 0 on any other.
    std::int64_t reclaim(std::int64_t wanted);

private:
    struct Run {
        std::size_t position;
        // The document's, taken from the bound.
        std::int64_t bytes = 0;
        // The text's, counted by the text itself; whether it went with the run.
        std::int64_t text_bytes = 0;
        std::weak_ptr<const std::string> text;
        // What the document's share of `bytes` was measured from.
        std::weak_ptr<const parser::parsercore::BaseResultsParser> measured;
        bool decoded = false;
        std::int64_t document_bytes = 0;
    };
    // Takes the oldest run out, lets go of it and gives its document's
    // bytes back; what went back to the bound, its text's bytes too when
    // no reader holds the text.
    std::int64_t release_oldest();

    std::size_t limit_;
    Release release_;
    std::list<Run> recent_;  // least recently used first
    std::unordered_map<std::size_t, std::list<Run>::iterator> runs_;
    std::int64_t total_ = 0;
    std::int64_t texts_ = 0;
    // The thread that keeps runs: the only one the reclaimer acts on.
    std::atomic<std::thread::id> owner_{};
    std::uint64_t reclaimer_ = 0;
};

}  // namespace zolto::log::commands::archiveindex
