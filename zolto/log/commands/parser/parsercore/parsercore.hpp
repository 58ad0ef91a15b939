// The results parser core: the base of every results parser with its
// section index, the log section of one section record, and the device
// executions found in a section's log.
//
// Callers: the run archive (parses, and makes a plain parser for a cached
// document), the archive index (overviews), the viewer's server (sections,
// log pages, executions). A parse runs whole on the shared worker pool
// (run_parse: the file, the records, the section index), with the parser in
// the worker's hands alone until it is handed back to the loop; everything
// else runs on the viewing half's one event loop, its blocking file work
// on the pool too. A log
// section co-owns its record, so it stays readable whatever later happens
// to the document; sections and executions check that their archive still
// exists before each read (Error otherwise). The caller keeps the section
// (and a LogExecute) alive while it awaits one of its reads. A parser made
// from the archive's cache may hold its big parts as text until the whole
// document is first needed; loop callers await complete() before that.
// A parser made by a bounded parse holds its bytes in the parse memory
// bound for as long as it lives (own_room, and complete() as it decodes),
// whoever holds it; it gives them back once its content is freed.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "zolto/log/commands/viewcore/parsememory.hpp"
#include "zolto/log/commands/viewcore/value.hpp"
#include "zolto/log/commands/parser/parsercore/archive.hpp"

namespace zolto::log::commands::viewcore {
class KeptText;
}

namespace zolto::log::commands::parser::parsercore {

using viewcore::List;
using viewcore::Map;
using viewcore::Value;

template <class T>
using awaitable = boost::asio::awaitable<T>;

class LogSection;

// ---------------------------------------------------------------- executions

// One device command, configuration or ping found in a section's log.
class LogExecute {
public:
    explicit LogExecute(ArchiveRef archive) : archive_(archive) {}
    explicit LogExecute(RunArchive& archive) : archive_(archive) {}

    // Throws Error once the archive is gone.
    RunArchive& archive() const { return archive_.get(); }
    std::int64_t start_line = 0;
    std::optional<std::string> start_time;
    std::string logfile;
    Value parent_id;
    std::string execute_id;
    std::int64_t section_log_start = 0;
    std::int64_t section_log_size = -1;
    std::string device;
    std::string execute_type;
    std::optional<std::string> title;
    // Set when the execution is closed.
    std::optional<std::int64_t> end_line;
    std::optional<std::string> stop_time;
    std::optional<std::string> logs;
    // Found in robot messages: the execution's own lines (without line
    // ends) and the number of lines of the section, which read_logs answers
    // from since such sections have no log file.
    std::optional<std::vector<std::string>> message_lines;
    std::int64_t section_line_count = 0;

    // "executing" becomes "execute", "configure" becomes "config".
    void _format_type();
    // {execute_id, title?, execute_type, device, start_time, logs?}.
    Value to_json() const;
    // Log page of the execution's lines: count = lines of the whole section
    // window, file_content = the execution's lines, banner first.
    awaitable<Value> read_logs() const;

private:
    ArchiveRef archive_;
};

// The scan's result: executions in the order of their banner lines.
class Executions {
public:
    const LogExecute* find(std::string_view execute_id) const;
    size_t size() const { return items.size(); }
    bool empty() const { return items.empty(); }
    auto begin() const { return items.begin(); }
    auto end() const { return items.end(); }
    const LogExecute& operator[](size_t i) const { return items[i]; }

    std::vector<LogExecute> items;
};

// The name-based (version 3, X.500 name space) identifier of the execution
// whose banner is line `start_line` of the section log `logfile`.
std::string execute_id_for(std::string_view logfile, std::int64_t start_line);

// ---------------------------------------------------------------- log section

// The viewer's handle on one section record: a mapping over the record
// itself (shared with the document, never copied), plus the record's log
// window and its reads.
class LogSection {
public:
    // What the parser that builds a section settles once per index.
    struct Origin {
        // Base address of the results viewer (ADVERTISED_URL).
        std::string advertised_url;
        // The building parser's run is a robot run: the section's robot
        // messages stand in for its log.
        bool robot = false;
    };

    // `section` must hold a map (TypeError otherwise); the section co-owns
    // it. Throws TypeError/ValueError when `log_start`/`log_size` cannot be
    // read as integers, TypeError when `log_file` is neither text nor null.
    // Without an origin, the setting and the archive's current parser are
    // asked.
    LogSection(RunArchive& archive, Value& section, Value host, std::string result_id = "");
    LogSection(RunArchive& archive, Value& section, Value host, std::string result_id, Origin origin);
    LogSection(const LogSection&) = delete;
    LogSection& operator=(const LogSection&) = delete;

private:
    std::shared_ptr<Map> record_;
    ArchiveRef archive_;

public:
    Map& data;
    // Throws Error once the archive is gone.
    RunArchive& archive() const { return archive_.get(); }
    const bool robot;
    // For a robot testsection: the `id` of its test element, as the building
    // parser resolved it from the enclosing testcase record.
    std::optional<Value> robot_test_id;
    std::int64_t log_start;
    std::int64_t log_size;
    // The log file's path under the working directory, or empty when the
    // record has none (or names one outside the working directory).
    std::string logfile;
    Value host;

    // Mapping operations, all on `data`.
    const Value& at(std::string_view key) const { return data.at(key); }
    Value& at(std::string_view key) { return data.at(key); }
    Value get(std::string_view key, Value fallback = {}) const { return data.get(key, std::move(fallback)); }
    bool contains(std::string_view key) const { return data.contains(key); }
    size_t size() const { return data.size(); }
    auto begin() const { return data.begin(); }
    auto end() const { return data.end(); }
    Value& set(std::string_view key, Value v) { return data.set(key, std::move(v)); }
    bool erase(std::string_view key) { return data.erase(key); }
    bool operator==(const LogSection& o) const { return data == o.data; }

    // Log page of the section's byte window, or of its robot messages in a
    // robot run. Throws Error "Section {id} doesn't have a logfile." when
    // there is no log file.
    awaitable<Value> read_logs(std::int64_t offset = 0, std::int64_t limit = 0);
    // Log page of the window's lines; no robot branch.
    awaitable<Value> read_log_lines(std::optional<std::int64_t> offset = std::nullopt,
                                    std::optional<std::int64_t> limit = std::nullopt);
    // The same pages at once when the archive can give them without
    // waiting (RunArchive::read_bytes_now); none otherwise, and always for
    // a robot section.
    std::optional<Value> read_logs_now(std::int64_t offset, std::int64_t limit);
    std::optional<Value> read_log_lines_now(std::optional<std::int64_t> offset, std::optional<std::int64_t> limit);
    // The record as JSON, written on first use and kept: the record does
    // not change once its section is made.
    const std::string& record_json();
    // Page of the section's robot messages ([timestamp, level, text]) from
    // output.xml in the working directory; limit -1 takes all from offset.
    awaitable<Value> get_robot_log_content(std::int64_t offset, std::int64_t limit);

    // A task-log record line of the section's host: the host occurs in it
    // and it has more than four ": "-separated parts. A host that is not
    // text (null) makes no line a record line.
    bool _has_line_prefix(std::string_view line) const;
    // Time of day of a record line (third ": " field, after its "T").
    static std::optional<std::string> _get_time(std::string_view line);

    // A new scan of the section's log for device executions.
    awaitable<Executions> child_execute();
    // to_json of every execution, in order.
    awaitable<Value> all_executions();
    awaitable<std::optional<LogExecute>> get_execution(std::string execution_uuid);

private:
    awaitable<std::vector<std::string>> robot_lines();

    std::optional<std::string> record_json_;
};

// ---------------------------------------------------------------- index

// Record id (text) to its log section, in the order first indexed; a later
// record with the same id replaces the earlier one in its place.
class SectionIndex {
public:
    std::shared_ptr<LogSection> find(std::string_view id) const;
    void put(std::string id, std::shared_ptr<LogSection> section);
    // Room for `n` sections.
    void reserve(size_t n) { entries_.reserve(n); }
    size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    auto begin() const { return entries_.begin(); }
    auto end() const { return entries_.end(); }

private:
    datastructures::InsertionOrderedMap<std::shared_ptr<LogSection>> entries_;
};

// ---------------------------------------------------------------- parser base

// The constructor options of every results parser.
struct ParserOptions {
    std::string result_id;
    std::string uuid;
    bool store_results = false;
    std::string related_id = "N/A";
    std::string component = "N/A";
    std::string branch = "N/A";
    std::string created_by;
    Map meta_info;

    // From named options, as the archive passes them on. An unknown name,
    // or a value of the wrong kind, throws TypeError.
    static ParserOptions from_map(const Map& options);
};

class BaseResultsParser {
public:
    explicit BaseResultsParser(RunArchive& archive, ParserOptions options = {});
    BaseResultsParser(RunArchive& archive, const Map& options);
    virtual ~BaseResultsParser();
    BaseResultsParser(const BaseResultsParser&) = delete;
    BaseResultsParser& operator=(const BaseResultsParser&) = delete;

    // The parser's own part of a parse: reads its results file and fills
    // results() (meta, summary, scripts, numbering its records through
    // number_record). Blocking; runs on a worker thread, with nothing of
    // the event loop. This base has no file and does nothing.
    virtual void build_results();
    // build_results(), then parse(): the whole parse, on the calling
    // thread. Returns this parser.
    BaseResultsParser& parse_whole();
    // parse_whole() through run_parse, off the loop; the loop gets the
    // parser back (returned) once it is parsed whole.
    awaitable<BaseResultsParser*> async_parse();

    // Publishes meta, scripts and summary and builds the section index.
    // When building the index fails, the parser is left unparsed (no
    // index), so the next lazy call fails the same way.
    BaseResultsParser& parse();
    void prepare_sections();

    // Each parses first when the parser has not been parsed. A section
    // stays usable while its caller holds it, whatever later happens to
    // the document (it keeps its record).
    std::shared_ptr<LogSection> get_section(std::string_view section_uuid);
    Value get_task_names();
    Value get_overview();

    // Numbers a new section record: the counter goes up by one; id is the
    // decimal text of the new number. Every parser numbers through here.
    // An enclosing record counts when it is given and not empty: then
    // parent_id is its id (null when it has none), and parents its parents
    // followed by its sequence_number when that is truthy (else empty). A
    // record without one (a task's own record) gets parent_id null and no
    // parents.
    struct RecordNumber {
        std::int64_t sequence_number;
        std::string id;
        Value parent_id;
        List parents;
        // An enclosing record counted.
        bool enclosed = false;
    };
    RecordNumber number_record(const Map* enclosing = nullptr);

    // Sets the caller's identification in a job record, in this order:
    // related_id, component, branch, created_by (the constructor's values).
    void set_caller_identity(Map& job_info) const;

    RunArchive& archive() const { return *archive_; }
    // The document. The index keeps the records it was built from: after
    // changing the document's records, parse again to index the new ones.
    // Decodes what is still kept as text first (on the calling thread).
    Value& results() {
        if (kept_) complete_now();
        return results_;
    }
    const Value& results() const {
        if (kept_) complete_now();
        return results_;
    }
    // Replaces the document (the archive's cached path); the parser is
    // unparsed afterwards.
    void set_results(Value document);
    // The same for a document whose big top-level members are still text
    // (viewcore::scan_json): parse() then publishes the decoded parts and
    // leaves the section index, and the kept members, to the first need of
    // the whole document: results(), scripts(), get_section,
    // get_task_names or sections_dict decode them on the calling thread;
    // loop coroutines await complete() first instead.
    void set_results(Value document, std::shared_ptr<const viewcore::KeptText> kept);
    // Whether the whole document is decoded.
    bool fully_decoded() const { return !kept_; }
    // About how many bytes the parser holds: its document as it stands
    // (members still kept as text counted as their text; nothing is
    // decoded) and its section index. A walk of the document, made on the
    // worker at the end of parse_whole() and kept while the document stands
    // as parsed there; otherwise walked by the caller (the loop: once per
    // parse it keeps).
    std::size_t approximate_bytes() const;
    // Counts what the parser holds now in the parse memory bound, until it
    // is freed: on the worker, at the end of the bounded work that built
    // it, whose charge hands its bytes over. Any one thread at a time.
    void own_room();
    // What the parser holds in the bound (0 when it counts nothing).
    std::int64_t held_bytes() const { return room_.bytes(); }
    // Decodes the kept members on the worker pool, so the loop goes on
    // meanwhile, and builds the section index there when parsed (its
    // failure is thrown as parse() throws it). Callers that come meanwhile
    // wait for that one decoding. The caller keeps the parser alive while
    // it awaits.
    awaitable<void> complete();

    bool parsed() const { return parsed_; }
    // The document's parts once parsed (looked up in the document, so a
    // slot that moves as the document grows is never held); null when
    // missing or not parsed.
    const Value& meta() const;
    const Value& scripts() const;
    const Value& summary() const;
    const SectionIndex& sections_dict() const {
        if (kept_) complete_now();
        return sections_dict_;
    }

    // The counter the parsers number their section records from.
    std::int64_t _sequence_number = 0;
    const std::string uuid;
    const std::string result_id;
    const std::string related_id;
    const std::string component;
    const std::string branch;
    const std::string created_by;
    const Map meta_info;
    const bool store_results;
    const std::string BLANK;

private:
    struct Completing;
    void reset_parsed();
    // The index of the records of `scripts` (the document's "scripts"),
    // whose job record is `meta`. Blocking; touches nothing but them.
    SectionIndex index_of(Value& scripts, const Value& meta) const;
    static void resolve_robot_tests(const SectionIndex& index);
    // complete() on the calling thread. Callable on a const parser: the
    // document it finishes is the one the parser already stands for.
    void complete_now() const;
    // Puts the decoded kept members in place, then publishes the index
    // built beside them (or its failure), else builds it here.
    void take_decoded(std::vector<Value> values, std::optional<SectionIndex> index, std::exception_ptr index_failure);

    RunArchive* archive_;
    // Given back by the destructor once the content is freed.
    viewcore::OwnedRoom room_;
    Value results_;
    const Value& part(std::string_view key) const;
    // The members of results_ still kept as text (null in their places),
    // and the decoding of them under way on the worker pool.
    std::shared_ptr<const viewcore::KeptText> kept_;
    std::shared_ptr<Completing> completing_;
    // Parsed with the index left to the decoding of kept_.
    bool index_deferred_ = false;
    // approximate_bytes() of the document parse_whole() left; cleared
    // wherever the document or its index changes.
    std::optional<std::size_t> measured_bytes_;
    std::size_t measure_bytes() const;

    bool parsed_ = false;
    // Set while parse() runs, so prepare_sections sees the parts.
    bool publishing_ = false;
    SectionIndex sections_dict_;
};

// ---------------------------------------------------------------- parsing

// The one road of a parse from the event loop to the worker pool and back:
// `work` (a parser's parse_whole(), and whatever its caller does with the
// parsed parser before taking it: a cache's text, say) runs on a worker
// thread, and the awaiting coroutine resumes once all of it is done, or
// rethrows its failure. The caller keeps the parser alive and leaves it
// alone meanwhile. A stop of the program abandons the work at its next
// check (viewcore/abandon.hpp); its result is dropped.
awaitable<void> run_parse(std::function<void()> work);

}  // namespace zolto::log::commands::parser::parsercore
