// Device executions: the scan of a section's log for command, configuration
// and ping banners and the device output that follows each.
#include <boost/uuid/name_generator_md5.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "zolto/log/commands/viewcore/async.hpp"
#include "zolto/log/commands/viewcore/logread.hpp"
#include "zolto/log/commands/viewcore/regex.hpp"
#include "zolto/log/commands/parser/parsercore/detail.hpp"
#include "zolto/log/commands/parser/parsercore/parsercore.hpp"

namespace zolto::log::commands::parser::parsercore {

using viewcore::List;
using viewcore::Map;
using viewcore::Regex;
using viewcore::Value;
using viewcore::WindowLineReader;
using viewcore::log_page;
using viewcore::run_blocking;

namespace {

// The three banner forms: a command banner carrying device, type and a quoted title that may span
// any characters; a config or ping banner without title; and the line after a ping banner that
// names its target address.
struct Patterns {
    Regex command{R"(^\+\+\+ (?P<device>\S+).*\: (?P<execute_type>(executing|execute|configure)) command \'(?P<title>[\s\S]+?)\' \+\+\+$)"};
    Regex config_ping{R"(^\+\+\+ (?P<device>\S+).*?\: (?P<execute_type>(config|ping)) \+\+\+$)"};
    Regex ping_ip{R"(^Target IP address: (?P<ip>[\d\.]+)$)"};
};

// Built once on first use and shared by every scan, including scans that run on worker threads.
const Patterns& patterns() {
    static const Patterns p;
    return p;
}

// Lines kept for `logs`; more than this many are cut with "(truncate)".
constexpr size_t kLogLines = 10;

// White space as Unicode counts it (the ASCII blanks and separators, NEL,
// no-break spaces, the typographic spaces, line and paragraph separators
// and the ideographic space), in UTF-8. Device output can end in any of
// them, and a banner or target address line still matches without them.
bool ascii_space(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r') || (c >= 0x1c && c <= 0x1f); }

// Accepts only whole sequences of exactly two or three bytes; any other length is not white space
// here.
bool wide_space(std::string_view u) {
    auto b = [&](size_t i) { return static_cast<unsigned char>(u[i]); };
    if (u.size() == 2) return b(0) == 0xC2 && (b(1) == 0x85 || b(1) == 0xA0);
    if (u.size() != 3) return false;
    if (b(0) == 0xE1) return b(1) == 0x9A && b(2) == 0x80;
    if (b(0) == 0xE3) return b(1) == 0x80 && b(2) == 0x80;
    if (b(0) != 0xE2) return false;
    if (b(1) == 0x81) return b(2) == 0x9F;
    return b(1) == 0x80 && ((b(2) >= 0x80 && b(2) <= 0x8A) || b(2) == 0xA8 || b(2) == 0xA9 || b(2) == 0xAF);
}

// Bytes of the white space character that `s` begins (ends) with, or 0.
size_t leading_space(std::string_view s) {
    // Tries a one-byte blank first, then two- and three-byte sequences, so the count returned is
    // the byte length to drop.
    if (s.empty()) return 0;
    if (ascii_space(static_cast<unsigned char>(s[0]))) return 1;
    for (size_t n : {2, 3})
        if (s.size() >= n && wide_space(s.substr(0, n))) return n;
    return 0;
}

size_t trailing_space(std::string_view s) {
    if (s.empty()) return 0;
    if (ascii_space(static_cast<unsigned char>(s.back()))) return 1;
    for (size_t n : {2, 3})
        if (s.size() >= n && wide_space(s.substr(s.size() - n))) return n;
    return 0;
}

// Repeats until neither end starts a white space character, so runs of mixed blanks are all
// removed.
std::string_view strip(std::string_view s) {
    while (size_t n = leading_space(s)) s.remove_prefix(n);
    while (size_t n = trailing_space(s)) s.remove_suffix(n);
    return s;
}

void rstrip(std::string& s) {
    while (size_t n = trailing_space(s)) s.resize(s.size() - n);
}

// What the scan needs of its section, copied so the scan can run on a
// worker while the section stays on the loop.
struct ScanContext {
    // Held as an ArchiveRef so executions made by the scan throw instead of reaching an archive
    // that has been destroyed.
    ArchiveRef archive;
    Value host;
    std::string logfile;
    Value parent_id;
    std::int64_t log_start;
    std::int64_t log_size;
    // Lines come from robot messages: they carry no line ends.
    bool robot = false;
};

class Scanner {
public:
    // One scanner scans one section window; executions are produced in the order their closing
    // lines appear.
    explicit Scanner(ScanContext c) : c_(std::move(c)) {}

    void feed(std::string_view raw) {
        std::string_view line = strip(raw);
        // The host prefix test is costly and needed at most once per line, so it is computed on
        // first use and remembered (-1 unknown, 0 no, 1 yes).
        int prefix = -1;
        auto has_prefix = [&] {
            if (prefix < 0) prefix = detail::has_line_prefix(c_.host, line) ? 1 : 0;
            return prefix == 1;
        };
        // A prefixed line ends the open execution before that same line may open the next one, so
        // consecutive banners split cleanly.
        if (open_ && has_prefix()) close(line);
        // Until a ping's target address line is found, its lines are kept but never open a new
        // execution; the address becomes the ping's title.
        if (open_ && open_->execute_type == "ping" && !open_->title) {
            if (auto m = patterns().ping_ip.match(line)) open_->title = std::string(m->group("ip").value_or(""));
            keep(raw);
            ++line_no_;
            return;
        }
        // The cheap "+++" search comes first so the prefix test runs only for candidate banners.
        if (line.find("+++") != std::string_view::npos && has_prefix()) open(line);
        // The raw, unstripped line is kept, banner included, so file lines keep their own line
        // ends.
        if (open_) keep(raw);
        ++line_no_;
    }

    // Executions still open when the lines run out are dropped.
    Executions finish() {
        // Robot executions read their logs from message_lines, and read_logs builds the page with
        // this total line count.
        if (c_.robot)
            for (auto& e : result_.items) e.section_line_count = line_no_;
        return std::move(result_);
    }

private:
    void keep(std::string_view raw) {
        // File scans keep at most kLogLines lines and none once a title exists, since logs are
        // built only for untitled executions; robot scans keep every line for message_lines.
        if (!c_.robot && (open_->title || kept_.size() >= kLogLines)) return;
        kept_.emplace_back(raw);
    }

    void close(std::string_view line) {
        LogExecute& e = *open_;
        // The closing line itself is not part of the execution: end_line is exclusive.
        e.end_line = line_no_;
        e.stop_time = detail::get_time(line);
        if (!e.title) {
            // n counts the execution's lines; e.g. start 4 and close at 16 gives 12, more than
            // kLogLines, so the first 10 kept lines plus "(truncate)" become the logs.
            const auto n = static_cast<size_t>(line_no_ - e.start_line);
            std::string logs;
            for (size_t i = 0; i < std::min(n, kLogLines) && i < kept_.size(); ++i) {
                logs += kept_[i];
                // Robot lines are joined with line feeds, as file lines carry them.
                if (c_.robot) logs += '\n';
            }
            if (n <= kLogLines)
                rstrip(logs);
            else
                logs += "(truncate)";
            e.logs = std::move(logs);
        }
        if (c_.robot) e.message_lines = std::move(kept_);
        result_.items.push_back(std::move(e));
        open_.reset();
        kept_.clear();
    }

    // The message is the text after "]: ", else the line without its first two characters, else
    // empty.
    void open(std::string_view line) {
        size_t bracket = line.find("]: ");
        std::string_view message = bracket != std::string_view::npos ? line.substr(bracket + 3)
                                   : line.size() > 2                 ? line.substr(2)
                                                                     : std::string_view();
        bool command = false;
        // Config and ping are tried first; only a command match supplies a title.
        auto m = patterns().config_ping.match(message);
        if (!m) {
            m = patterns().command.match(message);
            command = true;
        }
        if (!m) return;
        LogExecute e(c_.archive);
        e.start_line = line_no_;
        e.start_time = detail::get_time(line);
        e.logfile = c_.logfile;
        e.parent_id = c_.parent_id;
        // The id depends only on file and start line, so every rescan gives the same id to the
        // same execution.
        e.execute_id = execute_id_for(c_.logfile, line_no_);
        e.section_log_start = c_.log_start;
        e.section_log_size = c_.log_size;
        e.device = std::string(m->group("device").value_or(""));
        e.execute_type = std::string(m->group("execute_type").value_or(""));
        if (command) e.title = std::string(m->group("title").value_or(""));
        e._format_type();
        open_ = std::move(e);
        kept_.clear();
    }

    ScanContext c_;
    std::int64_t line_no_ = 0;
    std::optional<LogExecute> open_;
    std::vector<std::string> kept_;
    Executions result_;
};

}  // namespace

// A name-based MD5 UUID in the X.500 DN namespace over the file name followed by the start line in
// decimal, e.g. "a.log" and 12 hash the name "a.log12".
std::string execute_id_for(std::string_view logfile, std::int64_t start_line) {
    static const boost::uuids::name_generator_md5 gen(boost::uuids::ns::x500dn());
    std::string name(logfile);
    name += std::to_string(start_line);
    return boost::uuids::to_string(gen(name));
}

// ---------------------------------------------------------------- LogExecute

void LogExecute::_format_type() {
    // Other types ("execute", "config", "ping") are already in their final form and stay.
    if (execute_type == "executing")
        execute_type = "execute";
    else if (execute_type == "configure")
        execute_type = "config";
}

// title and logs appear only when set; start_time is null when the banner carried no time.
Value LogExecute::to_json() const {
    Map m;
    m.set("execute_id", execute_id);
    if (title) m.set("title", *title);
    m.set("execute_type", execute_type);
    m.set("device", device);
    m.set("start_time", start_time ? Value(*start_time) : Value());
    if (logs) m.set("logs", *logs);
    return m;
}

awaitable<Value> LogExecute::read_logs() const {
    // Scanned executions always have end_line from close; falling back to start_line would request
    // zero lines.
    const std::int64_t end = end_line.value_or(start_line);
    // Robot executions join their kept messages with line feeds instead of reading the file.
    if (message_lines) {
        std::string content;
        for (const auto& l : *message_lines) {
            content += l;
            content += '\n';
        }
        co_return log_page(section_line_count, std::move(content));
    }
    // Reads the execution's lines relative to the section's byte window, so line numbers match the
    // scan.
    co_return co_await archive().read_lines(logfile, start_line, end - start_line, section_log_start,
                                           section_log_size);
}

// Linear search returning the first match, or null when the id is unknown.
const LogExecute* Executions::find(std::string_view execute_id) const {
    for (const auto& e : items)
        if (e.execute_id == execute_id) return &e;
    return nullptr;
}

// ---------------------------------------------------------------- LogSection

awaitable<Executions> LogSection::child_execute() {
    // Extraction must finish first so the log file exists below the archive directory before the
    // worker opens it.
    co_await archive().extract_archive();
    // The section's section_id becomes each execution's parent_id.
    ScanContext ctx{ArchiveRef(archive()), host, logfile, data.get("section_id"), log_start, log_size};
    if (robot) {
        // Robot messages are fetched on the loop, then scanned on a worker together with the
        // copied context.
        std::vector<std::string> lines = co_await robot_lines();
        ctx.robot = true;
        auto work = [ctx = std::move(ctx), lines = std::move(lines)]() mutable {
            Scanner scanner(std::move(ctx));
            for (const auto& l : lines) scanner.feed(l);
            return scanner.finish();
        };
        co_return co_await run_blocking(std::move(work));
    }
    // The file reader is opened inside the worker, so all disk reading stays off the event loop.
    auto work = [ctx = std::move(ctx)]() mutable {
        WindowLineReader reader(ctx.logfile, ctx.log_start, ctx.log_size);
        Scanner scanner(std::move(ctx));
        std::string_view line;
        while (reader.next(line)) scanner.feed(line);
        return scanner.finish();
    };
    co_return co_await run_blocking(std::move(work));
}

// Each call rescans the whole section; nothing is cached between calls.
awaitable<Value> LogSection::all_executions() {
    Executions found = co_await child_execute();
    List out;
    for (const auto& e : found) out.push_back(e.to_json());
    co_return out;
}

// The result is copied out of the local scan, so it outlives it; an unknown id gives none.
awaitable<std::optional<LogExecute>> LogSection::get_execution(std::string execution_uuid) {
    Executions found = co_await child_execute();
    const LogExecute* e = found.find(execution_uuid);
    if (!e) co_return std::nullopt;
    co_return *e;
}

}  // namespace zolto::log::commands::parser::parsercore
