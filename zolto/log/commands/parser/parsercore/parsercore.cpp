#include "zolto/log/commands/parser/parsercore/parsercore.hpp"

#include "facility/coro/coro.hpp"

#include <algorithm>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <cmath>
#include <limits>

#include "molqa/results/settings/settings.hpp"
#include "zolto/log/commands/parser/parsercore/detail.hpp"
#include "zolto/log/commands/viewcore/abandon.hpp"
#include "zolto/log/commands/viewcore/async.hpp"
#include "zolto/log/commands/viewcore/errors.hpp"
#include "zolto/log/commands/viewcore/json.hpp"
#include "zolto/log/commands/viewcore/jsonscan.hpp"
#include "zolto/log/commands/viewcore/logpages.hpp"
#include "zolto/log/commands/viewcore/logread.hpp"
#include "zolto/log/commands/viewcore/parsememory.hpp"
#include "zolto/log/commands/viewcore/paths.hpp"

namespace zolto::log::commands::parser::parsercore {

namespace asio = boost::asio;
using viewcore::Error;
using viewcore::append_json;
using viewcore::Kind;
using viewcore::List;
using viewcore::Map;
using viewcore::TypeError;
using viewcore::Value;
using viewcore::ValueError;
using viewcore::confined_relative;
using viewcore::kind_name;
using viewcore::read_bytes_async;
using viewcore::read_lines_async;
using viewcore::text_form;
using viewcore::truthy;

namespace {

const Value kNull;

// A window bound of a record: an integer as is, decimal text (blanks
// around allowed), a real truncated toward zero.
std::int64_t window_int(const Value& v, std::string_view key) {
    switch (v.kind()) {
    case Kind::integer: return v.as_int();
    case Kind::boolean: return v.as_bool() ? 1 : 0;
    case Kind::real: {
        double d = v.as_real();
        if (!std::isfinite(d) || std::fabs(d) >= 9.2e18)
            throw ValueError("cannot convert " + text_form(v) + " to integer for " + std::string(key));
        return static_cast<std::int64_t>(std::trunc(d));
    }
    case Kind::text: {
        std::string_view s = v.as_string();
        auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
        while (!s.empty() && blank(s.front())) s.remove_prefix(1);
        while (!s.empty() && blank(s.back())) s.remove_suffix(1);
        bool neg = false;
        if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
            neg = s.front() == '-';
            s.remove_prefix(1);
        }
        auto bad = [&] { return ValueError(std::string(key) + " is not a decimal integer: '" + std::string(v.as_string()) + "'"); };
        if (s.empty()) throw bad();
        // Accumulated as a negative number so the whole 64-bit range parses.
        std::int64_t r = 0;
        for (char c : s) {
            if (c < '0' || c > '9') throw bad();
            if (__builtin_mul_overflow(r, 10, &r) || __builtin_sub_overflow(r, c - '0', &r))
                throw ValueError(std::string(key) + " is out of range: '" + std::string(v.as_string()) + "'");
        }
        if (!neg && r == std::numeric_limits<std::int64_t>::min())
            throw ValueError(std::string(key) + " is out of range: '" + std::string(v.as_string()) + "'");
        return neg ? r : -r;
    }
    default:
        throw TypeError(std::string(key) + " must be an integer or its decimal text, not " +
                        std::string(kind_name(v.kind())));
    }
}

// The window bound under `key` of a record, or `fallback` when absent.
std::int64_t window_bound(const Map& record, std::string_view key, std::int64_t fallback) {
    const Value* v = record.find(key);
    return v ? window_int(*v, key) : fallback;
}

std::string percent_encode(std::string_view s) { return boost::urls::encode(s, boost::urls::unreserved_chars); }

}  // namespace

// ---------------------------------------------------------------- archive

awaitable<Value> RunArchive::read_bytes(std::string logfile, std::int64_t log_start, std::int64_t log_size,
                                        std::int64_t offset, std::int64_t limit) {
    co_await extract_archive();
    co_return co_await read_bytes_async(std::move(logfile), log_start, log_size, offset, limit);
}

awaitable<Value> RunArchive::read_lines(std::string logfile, std::optional<std::int64_t> offset,
                                        std::optional<std::int64_t> limit, std::int64_t log_start,
                                        std::int64_t log_size) {
    co_await extract_archive();
    co_return co_await read_lines_async(std::move(logfile), offset, limit, log_start, log_size);
}

std::optional<Value> RunArchive::read_bytes_now(const std::string&, std::int64_t, std::int64_t, std::int64_t,
                                                std::int64_t) {
    return std::nullopt;
}

std::optional<Value> RunArchive::read_lines_now(const std::string&, std::optional<std::int64_t>,
                                                std::optional<std::int64_t>, std::int64_t, std::int64_t) {
    return std::nullopt;
}

// ---------------------------------------------------------------- log section

RunArchive& ArchiveRef::get() const {
    if (alive_.expired()) throw Error("the run archive of this section is closed");
    return *archive_;
}

LogSection::LogSection(RunArchive& archive, Value& section, Value host, std::string result_id)
    : LogSection(archive, section, std::move(host), std::move(result_id),
                 Origin{molqa::results::settings::ADVERTISED_URL(), detail::is_robot_run(archive)}) {}

LogSection::LogSection(RunArchive& archive, Value& section, Value host_, std::string result_id, Origin origin)
    : record_(section.shared_map()),
      archive_(archive),
      data(*record_),
      robot(origin.robot),
      log_start(window_bound(data, "log_start", 0)),
      log_size(window_bound(data, "log_size", -1)),
      host(std::move(host_)) {
    const Value* log_file = data.find("log_file");
    if (log_file && !log_file->is_null()) {
        if (!log_file->is_string())
            throw TypeError("log_file must be text, not " + std::string(kind_name(log_file->kind())));
        const std::string_view name = log_file->as_string();
        // A name that would lead outside the working directory counts as none.
        if (!name.empty() && confined_relative(name)) {
            // dir / name, joined as a path joins a relative name (one '/'
            // unless the directory is empty or ends in one), without
            // parsing either into components for each of many sections.
            const std::string& dir = archive.dir().native();
            logfile.reserve(dir.size() + 1 + name.size());
            logfile = dir;
            if (!dir.empty() && dir.back() != '/') logfile += '/';
            logfile += name;
        }
    }
    const std::string& base = origin.advertised_url;
    if (!base.empty() && !result_id.empty()) {
        const Value* id = data.find("id");
        std::string link = base + "results/" + percent_encode(result_id) + "/run-results/section/" +
                           percent_encode(id ? text_form(*id) : std::string());
        data.set("light_logviewer_url", std::move(link));
    }
}

namespace detail {

bool is_robot_run(const RunArchive& archive) {
    BaseResultsParser* parser = archive.results();
    const Map* doc = parser ? parser->results().if_map() : nullptr;
    const Value* meta = doc ? doc->find("meta") : nullptr;
    const Map* m = meta ? meta->if_map() : nullptr;
    const Value* format = m ? m->find("result_format") : nullptr;
    return format && *format == Value("robot");
}

bool has_line_prefix(const Value& host, std::string_view line) {
    const auto h = host.if_string();
    if (!h) return false;
    // More than four parts: at least four separators.
    int seps = 0;
    for (size_t pos = line.find(": "); pos != std::string_view::npos && seps < 4; pos = line.find(": ", pos + 2))
        ++seps;
    return seps >= 4 && line.find(*h) != std::string_view::npos;
}

std::optional<std::string> get_time(std::string_view line) {
    size_t first = line.find(": ");
    if (first == std::string_view::npos) return std::nullopt;
    size_t second = line.find(": ", first + 2);
    if (second == std::string_view::npos) return std::nullopt;
    size_t third = line.find(": ", second + 2);
    std::string_view stamp =
        line.substr(second + 2, third == std::string_view::npos ? std::string_view::npos : third - second - 2);
    size_t t = stamp.find('T');
    if (t == std::string_view::npos) return std::nullopt;
    std::string_view rest = stamp.substr(t + 1);
    return std::string(rest.substr(0, rest.find('T')));
}

}  // namespace detail

awaitable<Value> LogSection::read_logs(std::int64_t offset, std::int64_t limit) {
    if (robot) co_return co_await get_robot_log_content(offset, limit);
    if (logfile.empty()) throw Error("Section " + text_form(data.at("id")) + " doesn't have a logfile.");
    co_return co_await archive().read_bytes(logfile, log_start, log_size, offset, limit);
}

awaitable<Value> LogSection::read_log_lines(std::optional<std::int64_t> offset, std::optional<std::int64_t> limit) {
    if (logfile.empty()) throw Error("Section " + text_form(data.at("id")) + " doesn't have a logfile.");
    co_return co_await archive().read_lines(logfile, offset, limit, log_start, log_size);
}

std::optional<Value> LogSection::read_logs_now(std::int64_t offset, std::int64_t limit) {
    if (robot) return std::nullopt;
    if (logfile.empty()) throw Error("Section " + text_form(data.at("id")) + " doesn't have a logfile.");
    return archive().read_bytes_now(logfile, log_start, log_size, offset, limit);
}

std::optional<Value> LogSection::read_log_lines_now(std::optional<std::int64_t> offset,
                                                    std::optional<std::int64_t> limit) {
    if (logfile.empty()) throw Error("Section " + text_form(data.at("id")) + " doesn't have a logfile.");
    return archive().read_lines_now(logfile, offset, limit, log_start, log_size);
}

const std::string& LogSection::record_json() {
    if (!record_json_) {
        std::string text;
        append_json(data, text);
        record_json_ = std::move(text);
    }
    return *record_json_;
}

bool LogSection::_has_line_prefix(std::string_view line) const { return detail::has_line_prefix(host, line); }

std::optional<std::string> LogSection::_get_time(std::string_view line) { return detail::get_time(line); }

// ---------------------------------------------------------------- index

std::shared_ptr<LogSection> SectionIndex::find(std::string_view id) const {
    const auto* slot = entries_.find(id);
    return slot ? *slot : nullptr;
}

void SectionIndex::put(std::string id, std::shared_ptr<LogSection> section) {
    entries_.set(id, std::move(section));
}

// ---------------------------------------------------------------- parser base

ParserOptions ParserOptions::from_map(const Map& options) {
    ParserOptions o;
    auto text = [](std::string_view name, const Value& v) -> std::string {
        if (!v.is_string())
            throw TypeError("option " + std::string(name) + " must be text, not " + std::string(kind_name(v.kind())));
        return std::string(v.as_string());
    };
    for (const auto& [name, v] : options) {
        if (name == "result_id") o.result_id = text(name, v);
        else if (name == "uuid") o.uuid = text(name, v);
        else if (name == "store_results") o.store_results = truthy(v);
        else if (name == "related_id") o.related_id = text(name, v);
        else if (name == "component") o.component = text(name, v);
        else if (name == "branch") o.branch = text(name, v);
        else if (name == "created_by") o.created_by = text(name, v);
        else if (name == "meta_info") {
            if (!v.is_map()) throw TypeError("option meta_info must be a map, not " + std::string(kind_name(v.kind())));
            o.meta_info = v.as_map();
        } else {
            throw TypeError("unexpected option '" + name.str() + "'");
        }
    }
    return o;
}

BaseResultsParser::BaseResultsParser(RunArchive& archive, ParserOptions o)
    : uuid(!o.uuid.empty() ? o.uuid : o.result_id),
      result_id(o.result_id),
      related_id(o.related_id),
      component(o.component),
      branch(o.branch),
      created_by(o.created_by),
      meta_info(o.meta_info),
      store_results(o.store_results),
      archive_(&archive),
      results_(Map{}) {}

BaseResultsParser::BaseResultsParser(RunArchive& archive, const Map& options)
    : BaseResultsParser(archive, ParserOptions::from_map(options)) {}

BaseResultsParser::~BaseResultsParser() {
    // The derived parsers' members are gone by now; the room goes back
    // only once the document and index are freed too, so the bound never
    // counts as free what is still in memory.
    sections_dict_ = SectionIndex();
    results_ = Value();
    kept_.reset();
    room_.give_back();
}

void BaseResultsParser::own_room() {
    // The charge's measure is what this thread built for the parser (with
    // an allocator that counts); the walk stands in where it cannot.
    const auto walked = static_cast<std::int64_t>(approximate_bytes());
    room_.settle(std::max(walked, viewcore::ParseCharge::in_use()));
}

void BaseResultsParser::build_results() {}

BaseResultsParser& BaseResultsParser::parse_whole() {
    build_results();
    parse();
    // Measured here, on the worker: a big document's walk would hold the loop.
    measured_bytes_ = measure_bytes();
    return *this;
}

awaitable<BaseResultsParser*> BaseResultsParser::async_parse() {
    auto whole = [this] { parse_whole(); };
    co_await run_parse(std::move(whole));
    co_return this;
}

awaitable<void> run_parse(std::function<void()> work) { co_await viewcore::run_blocking(std::move(work)); }

// One decoding of the kept members under way; those who come meanwhile
// wait for its signal.
struct BaseResultsParser::Completing {
    explicit Completing(const asio::any_io_executor& ex) : signal(ex) {}
    facility::coro::WakeSignal signal;
    bool done = false;
};

void BaseResultsParser::set_results(Value document) {
    reset_parsed();
    kept_.reset();
    // A decoding under way finds its text no longer kept and drops its work.
    completing_.reset();
    results_ = std::move(document);
}

void BaseResultsParser::set_results(Value document, std::shared_ptr<const viewcore::KeptText> kept) {
    if (kept && !document.is_map())
        throw TypeError("results must be a map, not " + std::string(kind_name(document.kind())));
    set_results(std::move(document));
    kept_ = std::move(kept);
}

std::size_t BaseResultsParser::approximate_bytes() const { return measured_bytes_ ? *measured_bytes_ : measure_bytes(); }

std::size_t BaseResultsParser::measure_bytes() const {
    std::size_t total = sizeof(*this) + viewcore::approximate_heap_bytes(results_);
    if (kept_) total += kept_->text_size();
    // Each section: its handle, the shared pointer's block, its key and
    // log file's path (the record itself is the document's).
    for (const auto& [id, section] : sections_dict_)
        total += sizeof(LogSection) + 64 + id.size() + (section ? section->logfile.size() : 0);
    return total;
}

void BaseResultsParser::reset_parsed() {
    measured_bytes_.reset();
    parsed_ = false;
    index_deferred_ = false;
    sections_dict_ = SectionIndex();
}

void BaseResultsParser::complete_now() const {
    if (!kept_) return;
    // The parser is never made const: its owners hold it through
    // non-const pointers, and const callers see the document it stands for.
    auto& self = const_cast<BaseResultsParser&>(*this);
    self.take_decoded(kept_->decode(), std::nullopt, nullptr);
}

void BaseResultsParser::take_decoded(std::vector<Value> values, std::optional<SectionIndex> index,
                                     std::exception_ptr index_failure) {
    measured_bytes_.reset();
    Map& doc = results_.as_map();
    const auto& members = kept_->members();
    for (size_t i = 0; i < members.size(); ++i) doc.set(members[i].key, std::move(values[i]));
    kept_.reset();
    if (!index_deferred_) return;
    // The parse that waited for these members; it fails as parse() does.
    index_deferred_ = false;
    if (index_failure) {
        reset_parsed();
        std::rethrow_exception(index_failure);
    }
    if (index) {
        sections_dict_ = std::move(*index);
        parsed_ = true;
        return;
    }
    parsed_ = false;
    parse();
}

awaitable<void> BaseResultsParser::complete() {
    while (kept_) {
        if (std::shared_ptr<Completing> under_way = completing_) {
            boost::system::error_code ec;
            co_await under_way->signal.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            if (!under_way->done) facility::coro::throw_cancelled();
            // Done or failed: look again.
            continue;
        }
        const auto ex = co_await asio::this_coro::executor;
        auto mine = std::make_shared<Completing>(ex);
        completing_ = mine;
        std::shared_ptr<const viewcore::KeptText> kept = kept_;
        // The index is built beside the decoding when its records are among
        // the kept members (a document small enough to be decoded whole
        // has a small index); the job record is copied for it unless kept.
        const bool index_here = index_deferred_ && kept->contains("scripts");
        Value meta = index_here && !kept->contains("meta") ? results_.as_map().get("meta") : Value();
        std::vector<Value> values;
        std::optional<SectionIndex> index;
        std::exception_ptr index_failure;
        // The room the parser holds before the decoding; the decoded parts
        // join it on the worker, before the charge that built them ends.
        const std::int64_t held_before = room_.bytes();
        // What the decoding added to that room, on the worker.
        std::int64_t grown = 0;
        // Under the parse memory bound, as every parse: built into locals
        // and handed out at the end, so an attempt ended for want of room
        // leaves nothing behind when it is run again.
        auto decode = [&] {
            std::vector<Value> decoded = kept->decode();
            std::optional<SectionIndex> built;
            std::exception_ptr failed;
            if (index_here) {
                Value* scripts = nullptr;
                const Value* job = &meta;
                for (size_t i = 0; i < kept->members().size(); ++i) {
                    if (kept->members()[i].key == "scripts") scripts = &decoded[i];
                    if (kept->members()[i].key == "meta") job = &decoded[i];
                }
                try {
                    built = index_of(*scripts, *job);
                } catch (const viewcore::Abandoned&) {
                    throw;
                } catch (const std::bad_alloc&) {
                    // Memory, no fault of the records.
                    throw;
                } catch (...) {
                    failed = std::current_exception();
                }
            }
            values = std::move(decoded);
            index = std::move(built);
            index_failure = failed;
            // An attempt whose refusal was swallowed runs again: counted by the one that stands.
            if (held_before > 0 && !viewcore::ParseCharge::failed()) {
                std::int64_t added = 0;
                for (const Value& v : values) added += static_cast<std::int64_t>(viewcore::approximate_heap_bytes(v));
                if (index) added += static_cast<std::int64_t>(index->size() * (sizeof(LogSection) + 96));
                room_.settle(held_before + std::max(added, viewcore::ParseCharge::in_use()));
                grown = room_.bytes() - held_before;
            }
        };
        // Decoded values this call does not take (cancelled after the
        // decoding, or the document replaced meanwhile) leave the parser's
        // room as they are freed, on the pool when big.
        auto drop_decoded = [&] {
            if (grown <= 0) return;
            auto dropped = std::make_shared<std::pair<std::vector<Value>, std::optional<SectionIndex>>>(
                std::move(values), std::move(index));
            auto shrink = [room = room_.handle(), grown] { viewcore::OwnedRoom::shrink(room, grown); };
            viewcore::let_go(std::move(dropped), grown, std::move(shrink));
            grown = 0;
        };
        std::exception_ptr failure;
        try {
            // The parser's room stays held meanwhile: the decoding's is asked beside it.
            co_await viewcore::run_bounded(viewcore::parse_memory_estimate(kept->text_bytes()),
                                           "Decoding the cached document", std::move(decode), viewcore::Turn::in_order,
                                           held_before);
        } catch (...) {
            failure = std::current_exception();
        }
        mine->done = true;
        mine->signal.wake_all();
        if (completing_ == mine) completing_.reset();
        if (failure) {
            drop_decoded();
            std::rethrow_exception(failure);
        }
        // Unless the document was replaced, or decoded here meanwhile.
        const bool took = kept_ == kept;
        if (took)
            take_decoded(std::move(values), std::move(index), index_failure);
        else
            drop_decoded();
        // The text the members were kept as is freed on the pool, not here
        // on the loop, and its room goes back after.
        const auto kept_bytes = static_cast<std::int64_t>(kept->text_size());
        std::function<void()> shrink;
        if (took && held_before > 0)
            shrink = [room = room_.handle(), kept_bytes] { viewcore::OwnedRoom::shrink(room, kept_bytes); };
        viewcore::let_go(std::move(kept), kept_bytes, std::move(shrink));
    }
}

const Value& BaseResultsParser::part(std::string_view key) const {
    if (!parsed_ && !publishing_) return kNull;
    if (kept_ && kept_->contains(key)) complete_now();
    const Map* doc = results_.if_map();
    const Value* v = doc ? doc->find(key) : nullptr;
    return v ? *v : kNull;
}

const Value& BaseResultsParser::meta() const { return part("meta"); }
const Value& BaseResultsParser::scripts() const { return part("scripts"); }
const Value& BaseResultsParser::summary() const { return part("summary"); }

BaseResultsParser& BaseResultsParser::parse() {
    measured_bytes_.reset();
    if (!results_.is_map()) throw TypeError("results must be a map, not " + std::string(kind_name(results_.kind())));
    if (kept_) {
        // The index is built from the whole document, once it is decoded.
        sections_dict_ = SectionIndex();
        index_deferred_ = true;
        parsed_ = true;
        return *this;
    }
    publishing_ = true;
    try {
        prepare_sections();
    } catch (...) {
        // A half-built index would answer later calls silently.
        publishing_ = false;
        reset_parsed();
        throw;
    }
    publishing_ = false;
    parsed_ = true;
    return *this;
}

void BaseResultsParser::prepare_sections() {
    if (kept_) complete_now();
    // Built aside and published whole: a failure leaves an empty index.
    sections_dict_ = SectionIndex();
    Value* scripts = results_.is_map() ? results_.as_map().find("scripts") : nullptr;
    if (!scripts || !scripts->is_list())
        throw TypeError("scripts must be a list, not " + std::string(kind_name(this->scripts().kind())));
    sections_dict_ = index_of(*scripts, meta());
}

SectionIndex BaseResultsParser::index_of(Value& scripts, const Value& meta) const {
    SectionIndex index;
    if (!scripts.is_list()) throw TypeError("scripts must be a list, not " + std::string(kind_name(scripts.kind())));
    size_t records = 0;
    for (const Value& entry : scripts.as_list()) {
        const Map* m = entry.if_map();
        const Value* sections = m ? m->find("sections") : nullptr;
        if (sections && sections->is_list()) records += sections->as_list().size();
    }
    index.reserve(records);
    // Settled once for the whole index: the link base and the robot mode
    // are this parser's, whatever the archive holds later.
    LogSection::Origin origin{molqa::results::settings::ADVERTISED_URL(), false};
    if (const Map* m = meta.if_map())
        if (const Value* format = m->find("result_format")) origin.robot = *format == Value("robot");
    for (Value& entry : scripts.as_list()) {
        if (!entry.is_map()) throw TypeError("a script entry must be a map, not " + std::string(kind_name(entry.kind())));
        Value* sections = entry.as_map().find("sections");
        if (!sections) continue;
        if (!sections->is_list())
            throw TypeError("sections must be a list, not " + std::string(kind_name(sections->kind())));
        for (Value& record : sections->as_list()) {
            viewcore::throw_if_abandoned();
            if (!record.is_map())
                throw TypeError("a section record must be a map, not " + std::string(kind_name(record.kind())));
            if (!meta.is_map()) throw TypeError("meta must be a map, not " + std::string(kind_name(meta.kind())));
            auto section = std::make_shared<LogSection>(*archive_, record, meta.as_map().get("exec_host"), uuid, origin);
            const Value& id = record.as_map().at("id");
            // Ids are text; a record whose id is not text can never be asked for.
            if (id.is_string()) index.put(std::string(id.as_string()), std::move(section));
        }
    }
    if (origin.robot) resolve_robot_tests(index);
    return index;
}

void BaseResultsParser::resolve_robot_tests(const SectionIndex& index) {
    // A testsection's parent_id is the id of its testcase record; its test
    // element is the one that record's section_id names.
    for (const auto& [id, section] : index) {
        if (!(section->data.get("section_type") == Value("testsection"))) continue;
        const Value* parent_id = section->data.find("parent_id");
        if (!parent_id || !parent_id->is_string()) continue;
        if (auto parent = index.find(parent_id->as_string())) section->robot_test_id = parent->data.get("section_id");
    }
}

void BaseResultsParser::set_caller_identity(Map& job_info) const {
    job_info.set("related_id", Value(related_id));
    job_info.set("component", Value(component));
    job_info.set("branch", Value(branch));
    job_info.set("created_by", Value(created_by));
}

BaseResultsParser::RecordNumber BaseResultsParser::number_record(const Map* enclosing) {
    // Every parser numbers each record here: where a long parse can stop.
    viewcore::throw_if_abandoned();
    RecordNumber n{++_sequence_number, {}, nullptr, {}, false};
    n.id = std::to_string(n.sequence_number);
    if (enclosing && !enclosing->empty()) {
        n.enclosed = true;
        if (const Value* id = enclosing->find("id")) n.parent_id = *id;
        const Value* seq = enclosing->find("sequence_number");
        if (seq && truthy(*seq)) {
            // Sized once for the copy and the new last entry.
            if (const Value* parents = enclosing->find("parents")) {
                const List& from = parents->as_list();
                n.parents.reserve(from.size() + 1);
                n.parents.assign(from.begin(), from.end());
            }
            n.parents.push_back(*seq);
        }
    }
    return n;
}

std::shared_ptr<LogSection> BaseResultsParser::get_section(std::string_view section_uuid) {
    if (kept_) complete_now();
    if (!parsed_) parse();
    return sections_dict_.find(section_uuid);
}

Value BaseResultsParser::get_task_names() {
    if (!parsed_) parse();
    List out;
    std::int64_t i = 0;
    for (const Value& entry : scripts().as_list()) {
        Map m;
        m.set("task_id", entry.at("meta").at("task_id"));
        m.set("sequence_number", static_cast<long>(i++));
        out.push_back(std::move(m));
    }
    return out;
}

Value BaseResultsParser::get_overview() {
    if (!parsed_) parse();
    const Value& m = meta();
    if (!m.is_map()) throw TypeError("meta must be a map, not " + std::string(kind_name(m.kind())));
    Map overview = m.as_map();
    overview.set("summary", summary());
    return overview;
}

}  // namespace zolto::log::commands::parser::parsercore
