// The archive index: every run archive found on this machine under an
// identifier ("LOG" and at least seven digits, oldest first at start-up),
// and pages of run overviews, newest first, parsed on request.
//
// Callers: the viewer's server (holds one ArchiveManager as its `archives`
// for its whole life) and the live view (adds a finished run's archive).
// `find_all_archives` and the constructor are blocking calls on the
// caller's thread; the coroutines run on the viewing half's event loop,
// where every page's archives are parsed concurrently (their blocking work
// shares the one worker pool). No locks: use one thread.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "zolto/datastructures/ordered_map.hpp"
#include "zolto/log/commands/archive/archive.hpp"
#include "zolto/log/commands/archiveindex/changewatch.hpp"
#include "zolto/log/commands/archiveindex/keptruns.hpp"
#include "zolto/log/commands/viewcore/value.hpp"

namespace zolto::log::commands::viewcore {
template <class T>
class SharedWork;
}

namespace zolto::log::commands::archiveindex {

using viewcore::Map;
using viewcore::Value;

namespace fs = std::filesystem;
using archive::Archive;
using parser::parsercore::BaseResultsParser;

// The logger of the search.
inline constexpr std::string_view LOGGER_NAME = "zolto.log.commands.archiveindex";

// Zip files (archive mode: regular files, or links to them, named *.zip)
// or run-info directories holding "reporter.sock"
// (live-view mode) under the shared root VENV_PATH/users/<login>/<word>,
// the per-user root USER_ARCHIVES_DIRECTORY/<word> and the configured
// directory (section "kevtor", key "runinfo.archive" or
// "runinfo.directory"), sorted by modification time, newest first when
// `reverse`; ties keep the order of discovery. Within a directory entries
// are visited in name order, its matches before its subdirectories; links
// to directories are not followed. A path that vanishes during the search,
// or a link to nothing, is skipped with an info line; a directory or a
// match that cannot be read (a loop of links) with a warning; a failure
// to find the login name throws. Nothing found: one info line names every
// directory searched.
std::vector<fs::path> find_all_archives(bool liveview = false, bool reverse = true);

// "LOG" and `n` zero-padded to seven digits (more digits past 9999999).
std::string archive_identifier(std::int64_t n);

// The page entry of an archive without a results parser:
// {result_id, archive_location, status "errored"}.
Map errored_entry(const std::string& archive_uuid, const Archive& archive);

class ArchiveManager {
public:
    // Called after each archive indexed at start-up with (done, total).
    using Progress = std::function<void(std::size_t, std::size_t)>;

    struct Options {
        Progress progress;
        // Working directories under this directory, kept after exit;
        // empty for a temporary directory per archive.
        fs::path unzip_dir;
        // Parses write the JSON cache of the results document.
        bool result_store = false;
        // How many results-list entries are kept as text at most (about
        // 1 KB each).
        std::size_t memo_limit = 2048;
        // How many archives listed or asked for last keep their parsed
        // results (tens of KB each, hundreds of MB for a big run); what
        // they hold is bounded by memory too (KeptRuns).
        std::size_t parsed_limit = 32;
        // Largest results-list entry (its JSON text): a run whose overview
        // would be bigger is listed "errored", with a warning, and keeps no
        // parsed results, so one archive cannot make every page huge.
        std::size_t max_entry_bytes = 64 * 1024;
    };

    // Indexes every archive found (find_all_archives, oldest first). The
    // destructor drops the archives on several threads at once: removing
    // big temporary working directories is most of a stopping program's time.
    ArchiveManager();
    explicit ArchiveManager(Options options);
    ~ArchiveManager();
    ArchiveManager(const ArchiveManager&) = delete;
    ArchiveManager& operator=(const ArchiveManager&) = delete;

    // Adds the archives found that are not indexed yet, oldest first.
    void index_archives();
    boost::asio::awaitable<bool> archive_exists(std::string archive_uuid) const;
    // The identifier of `archive` (a path, compared component by component
    // as given); a new Archive and identifier the first time. When making
    // the Archive throws, nothing changes.
    std::string add_archive(const fs::path& archive);
    // A fresh parse of the archive (shared with the calls under way for
    // it); its parser, which the caller may hold
    // as long as it needs whatever the index keeps meanwhile. KeyError for
    // an unknown identifier; a parse failure reaches the caller, and one
    // of the run's own stands, without a parse, until its files change;
    // why it failed is said at debug level at every open, this one's and
    // document()'s alike. The run's page entry is kept from this parse
    // (page_json).
    // A run of the archive's last parse that a request still holds after
    // the archive let go of it is served instead of a parse, while that
    // parse's outcome stands (the archive takes it back: Archive::take_back).
    boost::asio::awaitable<std::shared_ptr<BaseResultsParser>> get_results(std::string archive_uuid);
    // The archive's whole run without a parse: the one it holds, or one of
    // its last parse a request still holds (as get_results); null when
    // there is none. Counted as a use of the run (KeptRuns::keep). KeyError
    // for an unknown identifier.
    boost::asio::awaitable<std::shared_ptr<BaseResultsParser>> held_results(std::string archive_uuid);
    // The run's document as the server sends it (Archive::document): a
    // file that stands for it without a parse, else its text or a file
    // made once and shared, counted as a use of its parsed results unless
    // it is a file. KeyError for an unknown identifier; a parse failure
    // reaches the caller. A run a request still holds is written instead
    // of a parse, as for get_results.
    boost::asio::awaitable<archive::Document> document(std::string archive_uuid);
    // KeyError for an unknown identifier.
    boost::asio::awaitable<Archive*> get_archive(std::string archive_uuid);
    // {count, results}: entries [offset, offset + limit) of the archives,
    // newest indexed first, each parsed again; "completed" entries are the
    // run overview, "errored" ones {result_id, archive_location, status}
    // (an archive without a parser after the parse, or whose overview
    // fails: that is logged and the rest of the page stands). `filters` is
    // ignored; an overview over Options::max_entry_bytes is listed
    // "errored". ValueError for a negative offset or a negative
    // offset + limit.
    boost::asio::awaitable<Value> get_archives(Value filters = {}, std::int64_t offset = 0, std::int64_t limit = 10);
    // The same page as JSON text, as the viewer's results list answers it.
    // An archive whose last parse still stands (Archive::outcome_token),
    // failed or not, is not parsed again: its entry is the text kept from
    // that parse, "errored" ones included (why one is errored is said at
    // debug level by the page that parses it: once per outcome). Only
    // the others are parsed, concurrently, and their entries kept (an
    // errored one only for a failure of the run itself); a page whose archives all stand is made without a parse, a
    // flag file or a coroutine per archive, and without a stat of their
    // files while change notification has seen none of them change. Kept entries are bounded
    // (Options::memo_limit, least recently listed dropped first), and so
    // are the archives that keep their parsed results after this call,
    // get_results or document (Options::parsed_limit, and the parse
    // memory bound: see KeptRuns; the others' results are released and
    // parsed again when next asked for): paging through every archive
    // does not keep every run's document.
    boost::asio::awaitable<std::string> page_json(std::int64_t offset = 0, std::int64_t limit = 10);

    std::size_t size() const { return archive_index.size(); }

    // Stops every extraction under way; for a program that is stopping,
    // before it drains the worker pool.
    void stop_work();

    // Identifier to archive, in the order of indexing (also by position).
    datastructures::InsertionOrderedMap<std::unique_ptr<Archive>> archive_index;
    // Path to identifier; paths are equal, and hash, component by component.
    std::unordered_map<fs::path, std::string> rev_archive_lookup;
    // The number the next new archive gets.
    std::int64_t cur_index = 1;

private:
    struct Slot {
        std::string id;
        Archive* archive;
        std::size_t position;  // in archive_index
    };
    using Page = std::vector<Slot>;
    Archive* find(std::string_view archive_uuid) const;
    Page page_of(std::int64_t offset, std::int64_t limit) const;
    // The parser each slot's archive stands on after its parse (null: none).
    boost::asio::awaitable<std::vector<std::shared_ptr<BaseResultsParser>>> parse_page(const Page& page);
    // At debug level: why the archive whose parse ended with `failure` is
    // listed as errored (nothing when it has a parser after all).
    void say_why_errored(const Slot& slot, std::exception_ptr failure) const;
    // Parses the archive and makes its page entry at once (list_entry), into
    // `made`: its document is counted, or let go of, as soon as its own
    // parse ends, not after the whole page's. A failed parse lists it
    // errored. Pages under way at once share each archive's parse, which
    // goes on for a grace once they have all gone (viewcore::SharedWork).
    boost::asio::awaitable<void> parse_and_list(Slot slot, std::unordered_map<std::size_t, std::string>& made);
    // The archive's page entry as JSON text after its parse, kept while the
    // outcome it was made from stands; its parsed results kept
    // (keep_parsed) or, for an overview over the bound, let go of.
    std::string list_entry(const Slot& slot, BaseResultsParser* parser);
    // The page entry of the archive as it stands, kept as list_entry keeps
    // it; `oversized` tells an overview over the bound.
    std::string note_entry(const Slot& slot, BaseResultsParser* parser, bool* oversized = nullptr);
    // After a parse for a caller that opened the run (get_results,
    // document), failed or not: its page entry is kept from that
    // parse unless one stands already, so a list page after it parses
    // nothing.
    void note_opened(std::size_t position, BaseResultsParser* parser);
    // After a parse for a caller that opened the run failed: why, said
    // (at debug level) when the failure stands, and the entry noted.
    void opened_failed(std::size_t position, std::exception_ptr failure);
    // For a caller that opens the run (get_results, document): the failure
    // of the run's own that stands until its files change, rethrown with
    // no parse, why said again at debug level; nothing when none stands.
    void rethrow_standing_failure(std::size_t position) const;
    // The page entry of an archive after its parse; `completed` says which
    // shape it has, `oversized` that the overview was over max_entry_bytes.
    Map entry(const std::string& id, const Archive& archive, BaseResultsParser* parser, bool& completed,
              bool* oversized = nullptr) const;
    void keep_memo(std::size_t position, std::uint64_t token, std::string text);
    // Whether the archive's parse outcome `token` still stands, its files
    // checked by stat; they are watched from now on when it does.
    bool standing(std::size_t position, const Archive& archive, std::uint64_t token);
    // Marks the archive's parsed results used now, with their document
    // text (KeptRuns::keep; `loop`: a request's use, on that loop).
    void keep_parsed(std::size_t position, const boost::asio::any_io_executor* loop = nullptr);
    // After a parse for a request: `parser`, when whole, is the run of the
    // archive's outcome as it stands now, found again by take_back.
    void note_whole(std::size_t position, const std::shared_ptr<BaseResultsParser>& parser);
    // The whole run of the archive's last parse that a request still
    // holds, made the archive's again (Archive::take_back) while that
    // parse's outcome stands and the archive holds no whole run; else null.
    std::shared_ptr<BaseResultsParser> take_back(std::size_t position);

    // A page entry kept as JSON text, with the parse token it was made under.
    struct Memo {
        std::uint64_t token = 0;
        std::string text;
        std::list<std::size_t>::iterator recent;
    };

    Options options_;
    // get_results' parse under way, by position (the slot empty otherwise).
    using Opening = viewcore::SharedWork<std::shared_ptr<BaseResultsParser>>;
    std::unordered_map<std::size_t, std::shared_ptr<Opening>> opening_;
    // A list page's parse of an archive under way, with its entry as it
    // ends (parse_and_list), by position.
    using Listing = viewcore::SharedWork<std::string>;
    std::unordered_map<std::size_t, std::shared_ptr<Listing>> listing_;
    // By position in archive_index.
    std::unordered_map<std::size_t, Memo> memos_;
    // Positions of the kept entries, least recently listed first.
    std::list<std::size_t> recent_;
    // The whole run of each archive's last parse for a request, with the
    // outcome it stands for, by position; not held: a request that still
    // holds it shares it with the next (take_back).
    struct LastRun {
        std::weak_ptr<BaseResultsParser> parser;
        std::uint64_t token = 0;
    };
    std::unordered_map<std::size_t, LastRun> last_runs_;
    // The archives whose parsed results are kept, by position.
    KeptRuns kept_;
    // Kept entries whose files no event has touched stand without a stat;
    // the others are checked through folders_ (page_json).
    ChangeWatch changes_;
    archive::FolderHandles folders_;
};

}  // namespace zolto::log::commands::archiveindex
