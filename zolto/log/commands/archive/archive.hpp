// One zipped run archive as a directory: its working directory, the
// extraction of the zip into it, the choice of results parser through the
// results-file registry, and the JSON cache of the parsed document.
//
// Callers: the archive index (one Archive per archive found; parse_archive
// for every page it serves), the live view (hands a finished run's archive
// to the index), and through `RunArchive` the results parsers and log
// sections. Everything runs on the viewing half's one event loop; the
// extraction inflates members in parallel on the shared worker pool, the
// cache is read and written there too.
//
// One extraction runs at a time per working directory, across every
// Archive object of the process: a later caller waits for the one under way
// and shares its outcome. A kept working directory (under a caller-given
// unzip directory) is the zip's stem, or, when another zip of that stem
// holds it, the stem and a short hash of the zip's path; it carries a stamp
// naming the zip (path and FileIdentity; a stamp written before the change
// time was recorded names it by the rest), and a directory whose stamp
// names another zip is emptied before this one extracts there, so a cache
// or extracted files of another zip are never taken for this one's. Every
// extraction, parse and stamp is tied to the zip file it read
// (FileIdentity): what ends for a zip replaced meanwhile counts for nothing
// and is done again for the current one.
// A temporary working directory's name records its owner process, so one
// left by a process that died is removed at the next start-up
// (remove_stale_working_dirs). So does the name of the temporary file a
// stamp or cache is written through: one a killed writer left in a kept
// directory goes when an Archive is next made for that directory, or
// before the next cache is written there; one a live process writes stays.
// Extracted content counts against the process's budget
// (settings::EXTRACTED_BUDGET); past it the least recently used archives'
// content is removed and extracted again on next use. The zip's central
// directory is read and planned on the worker pool.
//
// A temporary working directory is made when the archive first needs it
// (its first operation, or the first call of dir()), not at construction:
// an index of many archives makes none at start-up. It is removed by
// `aexit`, by the destructor, and at the latest at process exit. Parsers
// handed out through `results()` refer to the archive: it must outlive
// their use.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zolto/log/commands/archive/documentfiles.hpp"
#include "zolto/log/commands/archive/filehandler.hpp"
#include "zolto/log/commands/archive/fileidentity.hpp"
#include "zolto/log/commands/viewcore/jsonscan.hpp"
#include "zolto/log/commands/viewcore/openfiles.hpp"
#include "zolto/log/commands/viewcore/value.hpp"
#include "zolto/log/commands/parser/parsercore/parsercore.hpp"

namespace zolto::log::commands::parser {
struct ParserClass;
}

namespace zolto::log::commands::viewcore {
template <class T>
class SharedWork;
}

namespace zolto::log::commands::archive {

using viewcore::List;
using viewcore::Map;
using viewcore::Value;

using parser::parsercore::BaseResultsParser;
class ZipReader;
struct Job;

// Stats files through held descriptors of a few shared ancestor folders,
// so checking many files resolves each folder's path once per round
// rather than once per file. Each folder is checked again (one stat of its
// path, reopened when it is another directory now) on its first use after
// next_round(): a folder renamed or replaced is seen in the next round.
// Loop thread only.
class FolderHandles {
public:
    FolderHandles() = default;
    ~FolderHandles();
    FolderHandles(const FolderHandles&) = delete;
    FolderHandles& operator=(const FolderHandles&) = delete;

    void next_round() { ++round_; }
    // As a stat of `path`; nullopt when there is no such file.
    std::optional<FileIdentity> identity(const std::string& path);

private:
    struct Held {
        std::string path;
        int fd = -1;
        std::uint64_t device = 0, inode = 0, round = 0;
    };
    void close_all();
    // Few: searched in order.
    std::vector<Held> held_;
    std::uint64_t round_ = 1;
};

inline constexpr std::string_view TEMP_DIR_PREFIX = "zolto.logviewer.";
inline constexpr std::string_view PARSING_FLAG = ".parsing";
inline constexpr std::string_view ARCHIVE_FILE = ".archives";
// Names the zip a kept working directory holds.
inline constexpr std::string_view STAMP_FILE = ".zipstamp";

// Whether `relative` (normalised, below a working directory) is or lies
// below one of the viewer's own files there: the stamp and the flag files
// at its top, the temporary files of a stamp or cache written there, and
// the part files of an extraction anywhere below it. None is listed or
// served, in either mode; the cache and the health file are the run's and
// are. Pure; thread-safe.
bool own_file(std::string_view relative);

// `file_flag`: keeps the flag file `flag_name` present in the working tree
// open on `tree` while an operation runs. Construction makes it (renewing
// the time of one already there, replacing a link of that name; a failure
// throws FileError naming the tree, never the flag); `release` removes it
// after a success (a flag already gone is fine, any other failure throws);
// the destructor removes it after a failure or a cancellation.
class FileFlag {
public:
    FileFlag(viewcore::OpenFilePtr tree, std::string_view flag_name);
    ~FileFlag();
    FileFlag(const FileFlag&) = delete;
    FileFlag& operator=(const FileFlag&) = delete;
    void release();

private:
    viewcore::OpenFilePtr tree_;
    std::string name_;
    bool held_ = true;
};

// A new directory private to the user, named `prefix` and a unique suffix in
// the system's temporary-files location (FileError when it cannot be made
// there, the location gone included); removed with its content by
// `remove`, by the destructor, or at process exit.
class TempDir {
public:
    explicit TempDir(std::string_view prefix);
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    // Removes the directory now; throws FileError when it cannot. An entry
    // that took its path after it went is not this one's and stays.
    void remove();
    // Makes the directory again under the same path after it went (a tmp
    // cleaner removed it); false when it cannot be (something else holds
    // the path now, or its folder went too).
    bool make_again();
    // Whether the path still names the directory made (or made again):
    // the same inode, this user's, private.
    bool intact() const;

private:
    void note_identity();
    std::filesystem::path path_;
    std::uint64_t device_ = 0, inode_ = 0;
};

// Removes every temporary working directory this process made that is
// still there, several at once; returns how many. For a stopping program
// that leaves its archives to the process's end instead of destroying
// them (which frees their parsed runs piece by piece): no Archive may be
// used afterwards. Blocking; the exit handler would remove them one by one.
std::size_t remove_own_temp_dirs();

// Removes the temporary working directories (TEMP_DIR_PREFIX, owned by
// this user) whose recorded owner process no longer runs: what a process
// killed, crashed or out of memory left behind. Returns how many went.
// Blocking; called once at start-up.
std::size_t remove_stale_working_dirs();

// How much of a cached document a parse decodes: its overview (a list
// page; big members stay text until first needed), or the whole of it, in
// the same bounded step (a request that serves the document or its
// sections: it never holds the kept text while it waits for the room of
// the decoding).
enum class CacheRead { overview, whole };

// A run's results document as the viewer's server sends it: one of
struct Document {
    // the whole text in memory, shared by every answer that sends it;
    std::shared_ptr<const std::string> text;
    // the document as a file, held open and sent as it stands (`size`
    // bytes from its start): a run replaced or a file removed meanwhile
    // leaves the answer whole;
    viewcore::OpenFilePtr file;
    std::int64_t size = 0;
    // or, when no file could be written (a full disk, a folder that cannot
    // be written), the parsed run, to be written a slice at a time as it is
    // sent.
    std::shared_ptr<BaseResultsParser> run;
};

class Archive : public FileHandler, public parser::parsercore::RunArchive {
public:
    // `archive`: the zip file (need not exist yet). Without `unzip_dir` the
    // working directory is a new temporary one; with it, `unzip_dir`/stem
    // of the zip's name (see above), made unless there (a missing
    // `unzip_dir` throws FileNotFoundError; a link, a file or anything else
    // but a directory in the way is renamed aside with a warning; a name
    // whose stem is empty, "." or ".." throws ValueError).
    //
    // The working tree is held open as it was made or found. Every access
    // goes below that descriptor and follows no link inside it; one that
    // finds the path gone or naming another entry (removed by a tmp
    // cleaner, renamed, replaced by a link) makes the tree again, with a
    // warning, and the run is extracted again.
    explicit Archive(std::filesystem::path archive, std::filesystem::path unzip_dir = {});
    ~Archive() override;

    // The working directory, a temporary one made now if not yet made
    // (FileError when it cannot be); empty once `aexit` removed it.
    const std::filesystem::path& dir() const override;
    const std::string& file() const override { return file_; }
    BaseResultsParser* results() const override { return run_.parser.get(); }
    std::uint64_t content_version() const override { return content_version_; }
    // The same parser, for callers that keep it across awaits (a later
    // parse_archive replaces `results`).
    std::shared_ptr<BaseResultsParser> shared_results() const { return run_.parser; }
    // The same when it holds the whole document, else null: a run read from
    // its cache for its overview alone (a list page's) is read again whole
    // by a request for its document or sections, as decoding the rest would
    // hold its text while it waited for room, and runs doing so at once
    // could only go on past the parse memory bound.
    std::shared_ptr<BaseResultsParser> whole_results() const {
        return run_.parser && run_.parser->fully_decoded() ? run_.parser : nullptr;
    }
    // The health file's content; an empty map before the first
    // parse_archive, null when it found no readable health file.
    const Value& health() const { return health_; }
    // The class name of the parser chosen last; empty before.
    const std::string& _result_parser() const { return result_parser_; }
    bool _uncompressed() const;

    // Extracts the whole zip into dir() once per archive object (again when
    // check_zip finds it replaced), with the ".archives" flag present
    // meanwhile; members that cannot be written as named are left out with
    // a warning. Throws FileError for a missing or unreadable zip,
    // BadZipFile for a bad zip, a damaged member or too many bytes,
    // ZipChanged for a zip that kept changing under it; the archive then
    // stays unextracted.
    boost::asio::awaitable<void> extract_archive() override;

    // The directory operations, extracting first when not yet extracted.
    boost::asio::awaitable<List> listdir(std::optional<std::string> folder = std::nullopt, std::int64_t _depth = 0,
                                         Value _parent_id = Value(0)) override;
    boost::asio::awaitable<Value> read_file(std::string filename, bool read_lines = false) override;
    boost::asio::awaitable<Value> read_bytes(std::string logfile, std::int64_t log_start = 0,
                                             std::int64_t log_size = -1, std::int64_t offset = 0,
                                             std::int64_t limit = 0) override;
    boost::asio::awaitable<Value> read_lines(std::string logfile, std::optional<std::int64_t> offset = std::nullopt,
                                             std::optional<std::int64_t> limit = std::nullopt,
                                             std::int64_t log_start = 0, std::int64_t log_size = -1) override;

    // The pages at once when the archive is extracted and the page is in
    // memory (descriptors kept open across reads; see viewcore's
    // openfiles.hpp); none otherwise, and read_bytes/read_lines then read it.
    std::optional<Value> read_bytes_now(const std::string& logfile, std::int64_t log_start, std::int64_t log_size,
                                        std::int64_t offset, std::int64_t limit) override;
    std::optional<Value> read_lines_now(const std::string& logfile, std::optional<std::int64_t> offset,
                                        std::optional<std::int64_t> limit, std::int64_t log_start,
                                        std::int64_t log_size) override;

    // Reads the health file, takes the cache when it holds a document (the
    // holder made from it by an earlier call when the file is unchanged; the
    // whole file is checked, but with CacheRead::overview its big parts are
    // decoded only when first needed, see BaseResultsParser::complete), else
    // tries the registered results files in order, extracting each one
    // alone when missing; the first parser that succeeds becomes results().
    // Every option of `kwargs` goes to the parsers' constructors; with
    // `result_store` the document is written as the cache. The ".parsing"
    // flag is present meanwhile. A parse whose zip was replaced before it
    // ended starts again; of overlapping parses, the one begun last sets
    // results(). Throws Error "Result {file} could not be parsed" when no
    // parser succeeds (ZipChanged when the zip kept changing); results()
    // is then unchanged.
    // Returns the parser this call stands on (the one it parsed, whether
    // or not a later parse has set results() since): a caller serves it
    // whatever happens to results() meanwhile.
    boost::asio::awaitable<std::shared_ptr<BaseResultsParser>> parse_archive(bool result_store = false,
                                                                             Map kwargs = {},
                                                                             CacheRead read = CacheRead::overview);
    // The document as the server sends it, made once per parse and shared:
    // while the last parse stands (parse_token) every caller gets the same
    // text or file; otherwise (or when results() was read for its overview
    // alone) parse_archive(result_store, {}, CacheRead::whole) runs first. The
    // text is written on the worker pool, and the archive lets go of it with
    // results(); a caller keeps its own reference as long as it sends it.
    // Callers that come while one is made wait for it and share its
    // outcome, a failure included; a caller cancelled meanwhile (its client
    // gone) leaves alone, and the making is cancelled once every caller
    // has left and none has come within the grace (viewcore::SharedWork);
    // a text made after they left is kept with its run all the same.
    // Throws as parse_archive throws.
    // `parsed`, when given, is called on the loop right after a parse this
    // call made, with its parser, before the text is written (the index
    // lists the run then); it must outlive the call. The document is of the
    // run this call parsed or found, whatever the archive lets go of
    // meanwhile.
    // A file that stands for it (a cache this process read whole or wrote,
    // or a file of the server's own written from this run, while the zip is
    // the one its run was parsed from and the file is as it was) is sent
    // with no parse; a file that does not stand for the run's current zip
    // never is. Else a whole text held with the run; else the shared making
    // above, which decides from the text's estimate: a text that fits whole
    // beside its run within the kept runs' share of the parse memory bound
    // is made whole, any other written once, a slice at a time, to a file
    // (the cache, with `result_store`, else one of DocumentFiles).
    boost::asio::awaitable<Document> document(bool result_store = false,
                                              const std::function<void(BaseResultsParser*)>* parsed = nullptr);
    // The file standing for the document, opened, without any other work
    // (a file changed or removed, or a zip replaced, is forgotten): for
    // HEAD and for asks after the first. Empty when none stands.
    Document standing_document();
    // The JSON value in the file, or null when it is missing, unreadable or
    // not JSON.
    boost::asio::awaitable<Value> _read_parsed_result(std::filesystem::path cached_result_file);
    // Writes the value as ASCII JSON, through a temporary file renamed into
    // place, so the file is always whole.
    boost::asio::awaitable<void> _write_parsed_result(std::filesystem::path cached_result_file, Value parsed_result);

    // Compares the zip with the one the extraction, the cache and results()
    // came from (its FileIdentity). A changed zip drops all three, so the
    // next access extracts and parses it again; a zip gone, or no longer a
    // regular file, drops them too and throws FileNotFoundError, unless the
    // working directory is a kept one, whose cache and extraction stand for
    // a zip gone. Every access that relies on the extraction or the
    // document calls it first.
    void check_zip();

    // Names the outcome of the last parse_archive while it still stands: a
    // number that changes with every parse and every drop of the parsed
    // results; 0 when that parse failed or is under way, or when the zip,
    // the cache or the health file is no longer the file it read (one stat
    // each, no parse). The archive index keeps a page entry made from the
    // outcome under it.
    // With `folders`, the files are stat'ed through its held folders.
    std::uint64_t parse_token(FolderHandles* folders = nullptr) const;
    // parse_token() without looking at the files: for a caller that learns
    // of their changes otherwise (change notification).
    std::uint64_t parse_outcome() const;
    // As parse_token() and parse_outcome(), for the outcome of the last
    // parse_archive whether it succeeded or failed for the run itself (no
    // parser took it, a bad zip, over the parse memory bound): a failure
    // stands, as a success does, until the files it read change. A parse
    // cancelled, ended by a zip replaced meanwhile or by a file error (a
    // missing or unreadable zip, a full disk) leaves no outcome.
    std::uint64_t outcome_token(FolderHandles* folders = nullptr) const;
    std::uint64_t last_outcome() const;
    // Whether the last outcome standing is a failure.
    bool outcome_failed() const { return last_outcome() != 0 && outcome_failed_; }
    // The failure of the last parse while it stands (outcome_token), files
    // checked; null otherwise: a run opened again gets it without a parse.
    std::exception_ptr standing_failure(FolderHandles* folders = nullptr) const {
        return outcome_failed_ && outcome_token(folders) ? outcome_error_ : nullptr;
    }
    // The files outcome_token() checks: the zip, the cache and the health
    // file, as paths; empty while no parse outcome stands.
    std::vector<std::string> parse_sources() const;
    // The results document's text held for document() (counted in the
    // parse memory bound as long as it lives); null while none is held.
    const std::shared_ptr<const std::string>& held_document_text() const { return run_.document; }
    // Lets go of the parsed results to spare memory: results() is null
    // until the next parse_archive, which parses again; parse_token() and
    // a page entry kept under it still stand, as that parse would give the
    // same results. The keeper is told.
    void let_go_of_run();
    // Makes `parser`, the whole run of the parse outcome `token` that a
    // request still holds after the archive let go of it, results() again
    // while that outcome stands (parse_token) and the archive holds no
    // whole run; false, and nothing changed, otherwise. The keeper is told.
    bool take_back(std::shared_ptr<BaseResultsParser> parser, std::uint64_t token);
    // Told, on the loop, each time the run the archive holds changes: a
    // parse made it results(), its document text was added, or it was let
    // go of (results() null then), whatever the request that made it does
    // afterwards (ends, fails, is cancelled). The archive index keeps its
    // list of kept runs, which the parse memory bound's reclaimer reaches,
    // in step with it, so no run the archive holds is out of that reach.
    // The keeper may let go of the run at once (let_go_of_run).
    using RunKeeper = std::function<void(Archive&)>;
    void set_keeper(RunKeeper keeper) { keeper_ = std::move(keeper); }
    // How many parse_archive calls began; for tests that a page was
    // answered without parsing.
    std::uint64_t parses_started() const { return parses_started_; }

    // Stops an extraction under way in the working directory at its next
    // chunk (its awaiters see it fail); for a program that is stopping.
    void stop_extraction();

    // Entry of the asynchronous scope: extract, parse, give back the archive.
    boost::asio::awaitable<Archive*> aenter();
    // Exit of the scope: removes a temporary working directory (after
    // stopping an extraction under way and waiting for the parses and reads
    // under way; later ones throw TypeError); dir() is then empty and
    // results() null. A kept directory stays as it is.
    boost::asio::awaitable<void> aexit();

    struct State;

private:
    // The working tree, made again first when its path no longer names
    // the tree held open (see the constructor); TypeError once closed.
    viewcore::OpenFilePtr tree();
    // Every read and listing goes below `root`, the working tree held
    // open, through the shared descriptor cache, the viewer's own files
    // hidden.
    void read_below(viewcore::OpenFilePtr root);
    void make_temporary_dir() const;
    // Whether `name`, directly in the tree, is a regular file (not a link).
    bool holds_file(const std::string& name) const;
    boost::asio::awaitable<void> extract_whole();
    // Extracts the member alone, from the zip file `from` (ZipChanged when
    // the path names another file now).
    boost::asio::awaitable<void> extract_member(std::string name, bool force, FileIdentity from);
    // The working directory made ready for a planned job, on the loop
    // before it writes: another zip's members removed, the stamp written.
    void take_directory(Job& job);
    boost::asio::awaitable<void> account_extracted();
    // One round of parse_archive; throws ZipChanged when what it made is
    // a zip's that was replaced meanwhile.
    boost::asio::awaitable<std::shared_ptr<BaseResultsParser>> parse_flagged(bool result_store, const Map& kwargs,
                                                                             std::uint64_t ticket, CacheRead read);
    // Reads the cache as _read_parsed_result reads it (same checks, same
    // log), with CacheRead::overview its big members left as text
    // (viewcore::scan_json), and makes
    // it the document of `holder`, parsed; all on the worker pool. False,
    // and the holder untouched, when the cache is missing, unreadable, not
    // JSON or empty.
    boost::asio::awaitable<bool> take_cached_document(std::filesystem::path cached_result_file,
                                                      BaseResultsParser& holder, CacheRead read);
    // The parser when it parsed; null when it failed (logged, and its
    // failure's text appended to `failures` as "name: why"). The parse
    // runs whole on the worker pool.
    boost::asio::awaitable<std::shared_ptr<BaseResultsParser>> try_parser(const std::string& name,
                                                                          const parser::ParserClass& parser_class,
                                                                          const Map& kwargs,
                                                                          std::vector<std::string>* failures);
    // document()'s work, shared by the callers that come meanwhile.
    boost::asio::awaitable<Document> make_document(bool result_store,
                                                   const std::function<void(BaseResultsParser*)>* parsed);
    // The zip file a parse outcome was read from (none: a kept directory's
    // zip gone), with the content version then.
    struct RunSource {
        std::optional<FileIdentity> zip;
        std::uint64_t version = 0;
    };
    // The source of the outcome standing now (parse_token); none when none stands.
    std::optional<RunSource> run_source() const;
    // The run's document written to a new file of DocumentFiles, which then
    // stands for it while the zip is still `source`'s (never, without
    // one); the run itself when the file cannot be written.
    boost::asio::awaitable<Document> write_document_file(std::shared_ptr<BaseResultsParser> parser,
                                                         std::optional<RunSource> source);
    // Records the file at `path` (below the tree for the cache, else
    // absolute) as the document of the run of the zip file `zip`.
    void note_document_file(std::filesystem::path path, bool own, const std::optional<FileIdentity>& zip);
    void forget_document_file();
    // A lower bound of the document's JSON text, counted on the worker pool.
    boost::asio::awaitable<std::int64_t> text_estimate(const BaseResultsParser& parser);
    // Writes the cache of `parser`'s document through a temporary file, a
    // slice at a time on the worker pool (a slice's memory, whatever the
    // document's size); false, with a warning, when it cannot be written.
    boost::asio::awaitable<bool> write_cache(std::filesystem::path cached_result_file,
                                             std::shared_ptr<BaseResultsParser> parser);
    // Whether the zip file under `file_` is `from` still (or gone, for a kept directory).
    bool zip_is(const std::optional<FileIdentity>& from) const;
    // Makes `parser`, of parse round `ticket` over the zip file `from`,
    // results() (read from the cache file `cache`, when given): ZipChanged
    // when the zip is another now; false (nothing changed) when a round
    // begun later has set results() already.
    bool commit(std::shared_ptr<BaseResultsParser> parser, std::uint64_t ticket,
                const std::optional<FileIdentity>& from, std::optional<FileIdentity> cache = std::nullopt);
    // Whether what the kept working directory holds may stand for the zip
    // file `zip` (none: gone); always for a temporary one.
    bool stamp_matches(const std::optional<FileIdentity>& zip) const;
    void drop_zip_content();
    // Stamps the kept working directory with the zip file `from`, after
    // emptying it when it holds another zip's content.
    void ensure_stamp(const FileIdentity& from);

    // What the archive holds of a parsed run, as one: its parser
    // (results()), the document text written from that parser (none until
    // document() made it), and the identity of the cache file the
    // parser was read from (none: parsed from the run's own files). Made
    // by a parse's commit and let go of whole; every change goes through
    // set_run / let_go_of_run, which tell the keeper.
    struct Run {
        std::shared_ptr<BaseResultsParser> parser;
        std::shared_ptr<const std::string> document;
        std::optional<FileIdentity> cache;
    };
    void set_run(Run run);

    std::string file_;
    Run run_;
    RunKeeper keeper_;
    // The making of document()'s document under way.
    using DocumentMaking = viewcore::SharedWork<Document>;
    std::shared_ptr<DocumentMaking> document_making_;
    // The file that stands for the run's document: the cache (`own`
    // false, its name below the tree) or a file of DocumentFiles, as it
    // was when noted, with the zip file it was made from.
    struct DocumentFile {
        std::filesystem::path path;
        bool own = false;
        FileIdentity identity;
        std::optional<FileIdentity> zip;
    };
    std::optional<DocumentFile> document_file_;
    std::string result_parser_;
    Value health_;
    bool exited_ = false;
    std::shared_ptr<State> state_;
    // The files the last successful parse read, as it found them.
    struct Sources {
        std::string cache_path, health_path;
        std::optional<FileIdentity> zip, cache, health;
    };
    std::unique_ptr<Sources> parsed_from_;
    // parsed_from_ names the files of a failed parse (last_outcome).
    bool outcome_failed_ = false;
    std::exception_ptr outcome_error_;
    std::uint64_t parse_generation_ = 1;
    std::uint64_t parses_started_ = 0;
    // Parse rounds begun, and the one whose parser results() holds.
    std::uint64_t parse_tickets_ = 0, committed_ticket_ = 0;
    // Raised when the extracted files stop being this zip's (content_version).
    std::uint64_t content_version_ = 0;
};

}  // namespace zolto::log::commands::archive
