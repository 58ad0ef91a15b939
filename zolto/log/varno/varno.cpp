/*
 * Builds log records with extra fields, formats them, and writes them to the screen or to a task
 * log that follows forked children. Each record gets a sequence number from its own process's
 * counter, the host name, and tags for process and, when several threads run, thread. A message
 * with several lines becomes one part record per line, each with its own sequence number and a
 * "part" tag; the formatter joins the formatted parts with newlines. After a fork the task log
 * handler moves the child to its own file and can append that file's lines back onto the parent's
 * file when the child ends, while the parent watches its children and logs any that fail or whose
 * log was not merged. Loading the library creates the screen and task log pair, which is closed at
 * exit.
 */
#include "zolto/log/varno/varno.hpp"

#include <cxxabi.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <signal.h>

#include <any>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <mutex>
#include <system_error>
#include <typeinfo>
#include <unordered_map>

#include "facility/process/fork.hpp"
#include "facility/process/process.hpp"
#include "facility/text/text.hpp"
#include "zolto/kevtor/kevtor.hpp"
#include "zolto/utils/utils.hpp"

namespace zolto::log::varno {

// ---------------------------------------------------------------- tags
void VarnoLogTags::set(std::string key, Value v) {
    // A key already present keeps its place and only gets the new value, so keys stay unique; a
    // new key goes at the end.
    for (auto& e : entries_)
        if (e.first == key) {
            e.second = std::move(v);
            return;
        }
    entries_.emplace_back(std::move(key), std::move(v));
}

// Linear search; nullptr when the key is absent.
const Value* VarnoLogTags::find(std::string_view key) const {
    for (auto& e : entries_)
        if (e.first == key) return &e.second;
    return nullptr;
}

// Removes the first match, which is the only one since set never adds a key twice; false when the
// key is absent.
bool VarnoLogTags::erase(std::string_view key) {
    for (auto it = entries_.begin(); it != entries_.end(); ++it)
        if (it->first == key) {
            entries_.erase(it);
            return true;
        }
    return false;
}

// Writes "%[key=value]...: " with keys in byte order, e.g. pid, pname, tid, tname and part give
// "%[part=...][pid=...][pname=...][tid=...][tname=...]: ". With no tags nothing is written, not
// even the '%' or the ": ".
void VarnoLogTags::appendText(std::string& out) const {
    if (entries_.empty()) return;
    // At most five tags: sort indexes by key, no allocation beyond the array.
    const std::pair<std::string, Value>* order[16];
    size_t n = 0;
    std::vector<const std::pair<std::string, Value>*> many;
    const std::pair<std::string, Value>** ord = order;
    // Beyond 16 entries the fixed array would overflow, so a heap array of matching size is used
    // instead.
    if (entries_.size() > 16) {
        many.resize(entries_.size());
        ord = many.data();
    }
    for (auto& e : entries_) {
        size_t i = n++;
        // Insertion sort; the strict comparison keeps entries with equal keys in their original
        // order.
        while (i > 0 && ord[i - 1]->first > e.first) {
            ord[i] = ord[i - 1];
            --i;
        }
        ord[i] = &e;
    }
    out += '%';
    for (size_t i = 0; i < n; ++i) {
        out += '[';
        out += ord[i]->first;
        out += '=';
        logging::appendText(ord[i]->second, out);
        out += ']';
    }
    out += ": ";
}

std::string VarnoLogTags::text() const {
    std::string s;
    appendText(s);
    return s;
}

// ---------------------------------------------------------------- names
namespace {

using facility::text::upper;

// Component `index` (0-based) of a dotted name; empty when there is none.
std::string_view component(std::string_view name, size_t index) {
    // E.g. ("zolto.log.tcl.foo", 3) gives "foo", ("a.b", 5) gives "", and ("a", 0) gives the whole
    // name.
    size_t start = 0;
    for (size_t i = 0; i < index; ++i) {
        size_t dot = name.find('.', start);
        if (dot == std::string_view::npos) return {};
        start = dot + 1;
    }
    size_t end = name.find('.', start);
    return name.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
}

}  // namespace

// The TCL and testscript prefixes are tested before the generic "zolto." rule, which would
// otherwise give "LOG" or "QUENTA". E.g. "zolto.log.varno" gives "LOG", "vandrel.core.x" gives
// "CORE", and "mymod.sub" gives "MYMOD".
std::string appNameFor(std::string_view name) {
    if (name == "__main__") return "SCRIPT";
    if (name.starts_with("zolto.log.tcl.")) return "TCL";
    if (name.starts_with("zolto.quenta.testscript.")) return "SCRIPT";
    for (std::string_view prefix : {"zolto.", "varno_shared.", "vandrel.", "plimo_shared."})
        if (name.starts_with(prefix)) return upper(component(name, 1));
    return upper(component(name, 0));
}

// For "zolto.log.tcl.foo.bar" this gives "FOO"; every other logger gets its level name unchanged.
std::string msgNameFor(std::string_view name, std::string_view levelname) {
    if (name.starts_with("zolto.log.tcl.")) return upper(component(name, 3));
    return std::string(levelname);
}

// Level names not in VARNO_MSG_SEV_MAP get severity 6.
int severityFor(std::string_view levelname) {
    for (auto& [n, sev] : VARNO_MSG_SEV_MAP)
        if (n == levelname) return sev;
    return 6;
}

// ---------------------------------------------------------------- counter
namespace {

// One counter per process id; `next` is the number the next record of that process will get,
// starting at 0.
struct Counter {
    int pid;
    std::atomic<std::int64_t> next{0};
};

// `mutex` guards the map; `last` caches the counter used most recently, so a run of records from
// one process takes no lock.
struct CounterTable {
    std::mutex mutex;
    std::unordered_map<int, Counter*> counters;  // never freed: pointers stay valid
    std::atomic<Counter*> last{nullptr};
};

// Allocated and never destroyed, so exit handlers that log after static destruction still find it.
CounterTable& counter_table() {
    static CounterTable* t = new CounterTable;
    return *t;
}

}  // namespace

// The cached counter is checked first without the lock; counters are never freed, so a pointer
// read from `last` stays valid even if another thread replaces it. On a miss the counter is found
// or created under the lock and published with release order, pairing with the acquire load so its
// pid is seen. After a fork the child's pid misses the cache and counts from 0, e.g. 0, 1, 2 for
// its first three records.
std::int64_t nextSequenceNumber(int pid) {
    auto& t = counter_table();
    Counter* c = t.last.load(std::memory_order_acquire);
    if (c && c->pid == pid) return c->next.fetch_add(1, std::memory_order_relaxed);
    std::lock_guard lock(t.mutex);
    auto it = t.counters.find(pid);
    if (it == t.counters.end()) {
        c = new Counter;
        c->pid = pid;
        t.counters.emplace(pid, c);
    } else {
        c = it->second;
    }
    t.last.store(c, std::memory_order_release);
    return c->next.fetch_add(1, std::memory_order_relaxed);
}

// ---------------------------------------------------------------- fields
bool VarnoLogFields::appendVarnoField(std::string_view key, std::string& out) const {
    if (key.empty()) return false;
    // The first character picks the one or few names to compare; false means the key is not one of
    // these, and the caller falls back to the base record's fields.
    switch (key[0]) {
    case 's':
        if (key == "seqnum") {
            char buf[24];
            auto r = std::to_chars(buf, buf + sizeof buf, seqnum);
            out.append(buf, r.ptr);
            return true;
        }
        return false;
    case 'h':
        if (key == "hostname") {
            out += hostname;
            return true;
        }
        return false;
    case 't':
        if (key == "tags") {
            tags.appendText(out);
            return true;
        }
        return false;
    case 'v':
        // Severity is written as a single digit, so a value outside 0 to 9 is written as '6'.
        if (key == "varno_appname") out += varno_appname;
        else if (key == "varno_sev") out += static_cast<char>('0' + (varno_sev >= 0 && varno_sev <= 9 ? varno_sev : 6));
        else if (key == "varno_msgname") out += varno_msgname;
        else return false;
        return true;
    default: return false;
    }
}

// Sequence number and severity come back as integers; the other keys come back as the text
// appendVarnoField writes.
std::optional<Value> VarnoLogFields::varnoField(std::string_view key) const {
    if (key == "seqnum") return Value(seqnum);
    if (key == "varno_sev") return Value(static_cast<std::int64_t>(varno_sev));
    std::string s;
    if (appendVarnoField(key, s)) return Value(std::move(s));
    return std::nullopt;
}

// ---------------------------------------------------------------- records
VarnoLogRecord::VarnoLogRecord(const logging::RecordArgs& args) : VarnoLogRecord(logging::RecordArgs(args)) {}

VarnoLogRecord::VarnoLogRecord(logging::RecordArgs&& args) : LogRecord(std::move(args)) {
    // Everything below is derived from base fields the base constructor has already set: process,
    // processName, thread, threadName, name and levelname.
    seqnum = nextSequenceNumber(process);
    hostname = process::hostname();
    tags.reserve(5);
    tags.set("pid", static_cast<std::int64_t>(process));
    tags.set("pname", processName);
    // Thread tags are added only while more than one thread is alive in the process.
    if (process::live_threads() > 1) {
        tags.set("tid", static_cast<std::int64_t>(thread));
        tags.set("tname", threadName);
    }
    varno_appname = appNameFor(name);
    varno_sev = severityFor(levelname);
    varno_msgname = msgNameFor(name, levelname);
}

VarnoLogRecord::~VarnoLogRecord() = default;

// The factory that VarnoLogFormatter's constructor installs, so records made after one is built
// are of this type.
logging::RecordPtr VarnoLogRecord::create(logging::RecordArgs&& args) {
    return std::make_unique<VarnoLogRecord>(std::move(args));
}

std::vector<logging::LogRecord*> VarnoLogRecord::iterate() {
    // Once made, the parts stand; until then `message` is looked at anew, so
    // a record iterated before its message was set still splits later.
    // Most records are one line: no split, no copy.
    if (parts_.empty() && facility::text::hasLineBoundary(message)) {
        // A message with a line boundary that still splits into fewer than two lines leaves the
        // record whole.
        auto lines = facility::text::splitLines(message);
        if (lines.size() >= 2) {
            int total = static_cast<int>(lines.size());
            parts_.reserve(lines.size());
            for (int i = 0; i < total; ++i)
                parts_.push_back(std::make_unique<VarnoLogRecordPart>(*this, std::string(lines[i]), i + 1, total));
        }
    }
    // The returned pointers are owned by this record: either the record itself or its parts.
    std::vector<logging::LogRecord*> out;
    if (parts_.empty()) {
        out.push_back(this);
    } else {
        out.reserve(parts_.size());
        for (auto& p : parts_) out.push_back(p.get());
    }
    return out;
}

// The varno keys are checked first, so they take precedence over any base field of the same name.
bool VarnoLogRecord::appendField(std::string_view key, std::string& out) const {
    return appendVarnoField(key, out) || LogRecord::appendField(key, out);
}

std::optional<Value> VarnoLogRecord::field(std::string_view key) const {
    if (auto v = varnoField(key)) return v;
    return LogRecord::field(key);
}

VarnoLogRecordPart::VarnoLogRecordPart(const VarnoLogRecord& record, std::string line, int index, int total)
    : LogRecord(static_cast<const LogRecord&>(record)), VarnoLogFields(static_cast<const VarnoLogFields&>(record)) {
    // The first part keeps the record's sequence number; later parts draw new ones. A record
    // numbered 7 split into three lines gives parts tagged "7.1/3", "7.2/3" and "7.3/3", numbered
    // 7 and then the next two numbers of that process, e.g. 8 and 9 when nothing logs in between.
    if (index > 1) seqnum = nextSequenceNumber(process);
    // The part's tags are a separate copy, so the "part" tag set below is not added to the
    // record's tags.
    tags = record.tags.copy();
    tags.set("part", std::to_string(record.seqnum) + "." + std::to_string(index) + "/" + std::to_string(total));
    message = std::move(line);
}

bool VarnoLogRecordPart::appendField(std::string_view key, std::string& out) const {
    return appendVarnoField(key, out) || LogRecord::appendField(key, out);
}

std::optional<Value> VarnoLogRecordPart::field(std::string_view key) const {
    if (auto v = varnoField(key)) return v;
    return LogRecord::field(key);
}

// ---------------------------------------------------------------- formatters
namespace {
// Gives each formatter its own id, so one formatter never takes another's cached time text; 0 in a
// cache means no formatter yet.
std::atomic<std::uint64_t> next_formatter_id{1};

// exit() destroys the calling thread's cache before the exit handlers, which
// may still log (a forked child's finalizers): they format without it.
thread_local bool tls_time_gone = false;
// One entry per thread: the text for one formatter, one whole second and one date format.
struct TimeCache {
    std::uint64_t formatter = 0;
    std::int64_t second = 0;
    std::string datefmt;
    std::string text;
    ~TimeCache() { tls_time_gone = true; }
};
thread_local TimeCache tls_time;
}  // namespace

// Installing the record factory is global: from here on every record is a VarnoLogRecord, which
// format requires.
VarnoLogFormatter::VarnoLogFormatter(std::string fmt, std::string datefmt)
    : Formatter(std::move(fmt), std::move(datefmt)), id_(next_formatter_id.fetch_add(1)) {
    logging::setLogRecordFactory(&VarnoLogRecord::create);
}

// E.g. records created at 10.2 and 10.9 with datefmt "%H:%M:%S" both fall in second 10, so the
// second call returns the cached text. An empty date format is never cached, since its text may
// carry fractions of a second.
std::string VarnoLogFormatter::formatTime(const logging::LogRecord& record, const std::string& datefmt) const {
    // Only whole seconds reach the text when the date format is given.
    auto second = static_cast<std::int64_t>(std::floor(record.created));
    if (tls_time_gone) return Formatter::formatTime(record, datefmt);
    auto& c = tls_time;
    if (datefmt.empty() || c.formatter != id_ || c.second != second || c.datefmt != datefmt) {
        std::string text = Formatter::formatTime(record, datefmt);
        if (datefmt.empty()) return text;
        c.formatter = id_;
        c.second = second;
        c.datefmt = datefmt;
        c.text = std::move(text);
    }
    return c.text;
}

// Turns a record time into the broken-down time used for formatting, by way of the utils get_time
// helper.
std::tm VarnoLogFormatter::converter(double seconds) const {
    return zolto::utils::utils::get_time(seconds).timetuple();
}

// The whole text, including exception and stack, is stored in `message` before iterate, which
// reads it; each traceback line therefore becomes its own part. A newline is inserted before the
// appended text only when the message does not already end with one.
std::string VarnoLogFormatter::format(logging::LogRecord& record) {
    std::string message = record.getMessage();
    if (usesTime()) record.asctime = formatTime(record, datefmt());
    // exc_text is cached on the record, so formatting the same record again does not format the
    // exception again.
    if (record.exc_info && record.exc_text.empty()) record.exc_text = formatException(record.exc_info);
    if (!record.exc_text.empty()) {
        if (message.empty() || message.back() != '\n') message += '\n';
        message += record.exc_text;
    }
    if (!record.stack_info.empty()) {
        if (message.empty() || message.back() != '\n') message += '\n';
        message += formatStack(record.stack_info);
    }
    record.message = std::move(message);
    auto* varno = dynamic_cast<VarnoLogRecord*>(&record);
    if (!varno) throw logging::FormatError("record of logger '" + record.name + "' is not a VarnoLogRecord and has no parts");
    auto parts = varno->iterate();
    // A single part is formatted directly, without building a joined string.
    if (parts.size() == 1) return formatMessage(*parts.front());
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i) out += '\n';
        out += formatMessage(*parts[i]);
    }
    return out;
}

// Null is false; numbers are true when not zero (NaN compares unequal to 0.0, so it is true); text
// is true when not empty.
bool truthy(const Value& v) {
    switch (v.index()) {
    case 0: return false;
    case 1: return std::get<bool>(v);
    case 2: return std::get<std::int64_t>(v) != 0;
    case 3: return std::get<double>(v) != 0.0;
    case 5: return std::get<std::uint64_t>(v) != 0;
    default: return !std::get<std::string>(v).empty();
    }
}

// ---------------------------------------------------------------- paths
namespace {

// Uses the password entry of the real user id, not the environment; any failure, including an
// entry larger than the buffer, gives "/".
std::string homeDirectory() {
    struct passwd pw;
    struct passwd* result = nullptr;
    char buf[4096];
    if (::getpwuid_r(::getuid(), &pw, buf, sizeof buf, &result) == 0 && result && result->pw_dir) return result->pw_dir;
    return "/";
}

// "~" and "~/x" use the caller's home; "~bob/x" uses bob's home followed by "/x". An unknown user
// leaves the path as it was.
std::string expandUser(const std::string& path) {
    if (path.empty() || path[0] != '~') return path;
    size_t slash = path.find('/');
    std::string user = path.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
    std::string home;
    if (user.empty()) {
        home = homeDirectory();
    } else {
        struct passwd pw;
        struct passwd* result = nullptr;
        char buf[4096];
        if (::getpwnam_r(user.c_str(), &pw, buf, sizeof buf, &result) != 0 || !result) return path;
        home = result->pw_dir;
    }
    // A trailing slash on the home directory is dropped, except for "/" itself, so the rest of the
    // path joins with a single slash.
    if (home.size() > 1 && home.back() == '/') home.pop_back();
    return home + (slash == std::string::npos ? "" : path.substr(slash));
}

// Lexical normalisation: ".", "..", repeated slashes.
std::string normPath(const std::string& path) {
    if (path.empty()) return ".";
    bool absolute = path[0] == '/';
    // Exactly two leading slashes are kept, as POSIX allows them a distinct meaning; three or more
    // collapse to one, so "//a" stays as is and "///a" becomes "/a".
    int leading = absolute ? ((path.size() > 1 && path[1] == '/' && (path.size() < 3 || path[2] != '/')) ? 2 : 1) : 0;
    std::vector<std::string> parts;
    size_t i = 0;
    while (i < path.size()) {
        size_t j = path.find('/', i);
        if (j == std::string::npos) j = path.size();
        std::string comp = path.substr(i, j - i);
        i = j + 1;
        if (comp.empty() || comp == ".") continue;
        if (comp == "..") {
            // ".." removes the previous component unless that is ".." too; at the root of an
            // absolute path it is dropped.
            if (!parts.empty() && parts.back() != "..") parts.pop_back();
            else if (!absolute) parts.push_back(comp);
            continue;
        }
        parts.push_back(std::move(comp));
    }
    std::string out(static_cast<size_t>(leading), '/');
    for (size_t k = 0; k < parts.size(); ++k) {
        if (k) out += '/';
        out += parts[k];
    }
    return out.empty() ? "." : out;
}

// The buffer doubles while getcwd reports ERANGE; any other error throws. The result stops at the
// first NUL.
std::string currentDirectory() {
    std::string buf(4096, '\0');
    while (!::getcwd(buf.data(), buf.size())) {
        if (errno != ERANGE) throw std::system_error(errno, std::generic_category(), "getcwd");
        buf.resize(buf.size() * 2);
    }
    return std::string(buf.c_str());
}

// Purely lexical: symbolic links are not resolved, so ".." after a link removes the link's name,
// not its target's parent.
std::string absPath(const std::string& path) {
    if (!path.empty() && path[0] == '/') return normPath(path);
    return normPath(currentDirectory() + "/" + path);
}

// E.g. "a/b/c" gives "a/b", "/x" gives "/", "a//b" gives "a", and "x" gives "".
std::string dirName(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return "";
    std::string head = path.substr(0, slash + 1);
    if (head.find_first_not_of('/') != std::string::npos)
        while (!head.empty() && head.back() == '/') head.pop_back();
    return head;
}

std::string joinPath(const std::string& dir, const std::string& name) {
    if (dir.empty()) return name;
    if (dir.back() == '/') return dir + name;
    return dir + "/" + name;
}

}  // namespace

// ---------------------------------------------------------------- screen
ScreenHandler::ScreenHandler(process::StreamPtr stream, Value coloured) : StreamHandler(NoStream{}) {
    // The base gets no stream; the stream is held here under its own lock, and setColoured picks
    // the formatter.
    setStream(std::move(stream));
    setColoured(std::move(coloured));
}

// With no stream set, standard output is looked up on every call, so a later replacement of
// standard output is followed.
process::StreamPtr ScreenHandler::stream() const {
    {
        std::lock_guard lock(stream_mutex_);
        if (stream_) return stream_;
    }
    return process::standard_output();
}

void ScreenHandler::setStream(process::StreamPtr stream) {
    std::lock_guard lock(stream_mutex_);
    stream_ = std::move(stream);
}

// A new formatter is installed on every call, even if the colour setting did not change.
void ScreenHandler::setColoured(Value coloured) {
    coloured_ = std::move(coloured);
    if (truthy(coloured_))
        setFormatter(std::make_shared<ColouredScreenFormatter>());
    else
        setFormatter(std::make_shared<ScreenFormatter>());
}

// E.g. "zolto::log::varno::ScreenHandler" becomes "ScreenHandler"; if demangling fails, the
// mangled name is shown.
std::string ScreenHandler::text() const {
    // The class's own name, so a derived handler shows itself.
    int status = 0;
    char* d = abi::__cxa_demangle(typeid(*this).name(), nullptr, nullptr, &status);
    std::string cls = status == 0 && d ? d : typeid(*this).name();
    std::free(d);
    if (auto colon = cls.rfind("::"); colon != std::string::npos) cls.erase(0, colon + 2);
    return "< " + cls + " - " + stream()->name() + " >";
}

// ---------------------------------------------------------------- task log
TaskLogHandler::TaskLogHandler(std::optional<std::string> file, std::string mode_, std::optional<std::string> encoding_,
                               Value coloured)
    : StreamHandler(NoStream{}), mode(std::move(mode_)), encoding(std::move(encoding_)) {
    // logfile is absolute with "~" expanded, while logdir is taken from the name as given, so
    // "~/logs/a.log" leaves logdir "~/logs", to be expanded later in resolve. With no file the
    // handler writes to the null device and logdir is the current directory.
    if (file && !file->empty()) {
        logfile = absPath(expandUser(*file));
        logdir = dirName(*file);
    } else {
        logfile.clear();
        logdir = currentDirectory();
    }
    // history starts with the resolved path; switchFile later records the names as they were
    // passed.
    history.push_back(logfile);
    setStream(_open());
    set_name("TaskLog-" + logfile);
    setColoured(std::move(coloured));
}

void TaskLogHandler::setColoured(Value coloured) {
    coloured_ = std::move(coloured);
    if (truthy(coloured_))
        setFormatter(std::make_shared<ColouredTaskLogFormatter>());
    else
        setFormatter(std::make_shared<TaskLogFormatter>());
}

// An empty path opens the null device, and the no-follow option applies only to a real path.
process::StreamPtr TaskLogHandler::openPath(const std::string& path, bool no_follow) const {
    process::OpenOptions o;
    o.mode = mode;
    o.encoding = encoding.value_or("");
    o.no_follow = no_follow && !path.empty();
    return process::open_file_stream(path.empty() ? process::null_device : path, o);
}

process::StreamPtr TaskLogHandler::_open() const { return openPath(logfile); }

// An explicit change follows symbolic links; only a forked child's switch refuses them.
void TaskLogHandler::changeFile(const std::optional<std::string>& file) { switchFile(file, false); }

// Returns the new file and the new directory. An absolute name sets the directory to its own
// dirname; a relative name goes under the current directory, which is kept, e.g. logdir "~/logs"
// and "run.log" give "<home>/logs/run.log"; an empty name means the null device.
std::pair<std::string, std::string> TaskLogHandler::resolve(const std::string& name) const {
    if (!name.empty() && name[0] == '/') return {absPath(expandUser(name)), dirName(name)};
    // The default directory "~/logs" means the home directory's, never a
    // directory named "~" under the current one.
    if (!name.empty()) return {joinPath(expandUser(logdir), name), logdir};
    return {"", logdir};
}

void TaskLogHandler::switchFile(const std::optional<std::string>& file, bool no_follow) {
    // The whole switch holds the handler lock, so no record is written while the stream changes.
    std::lock_guard lock(this->lock());
    std::string name = file.value_or("");
    auto [new_logfile, new_logdir] = resolve(name);
    // Open first: a failed open leaves the handler on its old file.
    process::StreamPtr next = openPath(new_logfile, no_follow);
    if (auto old = stream()) {
        try {
            flush();
            old->close();
        } catch (...) {
            // The old file's trouble must not keep the handler off the new one.
        }
    }
    // The handler's state is updated only after the new file opened.
    logfile = std::move(new_logfile);
    logdir = std::move(new_logdir);
    history.push_back(name);
    setStream(std::move(next));
    set_name("TaskLog-" + logfile);
}

namespace {

// Two stats name the same file when device and inode both match.
bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Appends the file `path` to `out` in large chunks that each end at a line
// end, never reading the file whole: other writers of the target file (a
// parent and its other children logging meanwhile) can then only land
// between lines, since each append of a chunk is one write(2) to an
// O_APPEND file. `flags` are added to the read-only open. Refuses to copy a
// file into itself, which would grow it until the disk is full. Returns the
// offset in the target file at which the first chunk landed (the target's
// size when nothing was copied), or -1 when `out` is not a file.
std::int64_t appendLines(const std::string& path, int flags, process::Stream* out) {
    int fd;
    do {
        // An open interrupted by a signal is retried.
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | flags);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), path);
    // Closes the source on every exit from here on, including each throw below.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    if (!out) throw std::system_error(EBADF, std::generic_category(), "task log is closed");
    // Only a stream backed by a descriptor can be checked against the source or give an offset;
    // otherwise both are skipped and the result is -1.
    auto* file = dynamic_cast<process::FdStream*>(out);
    int out_fd = file ? file->fd() : -1;
    if (out_fd >= 0) {
        struct stat in_st, out_st;
        if (::fstat(fd, &in_st) != 0) throw std::system_error(errno, std::generic_category(), path);
        if (::fstat(out_fd, &out_st) == 0 && sameFile(in_st, out_st))
            throw std::system_error(EINVAL, std::generic_category(),
                                    "cannot append " + path + " to itself (" + out->name() + ")");
    }
    std::int64_t first = -1;
    // With O_APPEND the position after a write is the end of the chunk just written, so
    // subtracting its size gives where it landed, e.g. position 1200 after a 200-byte chunk gives
    // 1000.
    auto put = [&](std::string_view chunk) {
        out->write(chunk);
        if (first < 0 && out_fd >= 0) {
            off_t end = ::lseek(out_fd, 0, SEEK_CUR);
            if (end >= 0) first = static_cast<std::int64_t>(end) - static_cast<std::int64_t>(chunk.size());
        }
    };
    std::vector<char> buf(1 << 20);
    size_t filled = 0;
    for (;;) {
        // The buffer fills up only when it holds no newline, so it doubles until the line fits: a
        // 3 MiB line takes the 1 MiB buffer to 4 MiB.
        if (filled == buf.size()) buf.resize(buf.size() * 2);  // one line longer than the buffer
        ssize_t n = ::read(fd, buf.data() + filled, buf.size() - filled);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), path);
        }
        if (n == 0) break;
        filled += static_cast<size_t>(n);
        std::string_view have(buf.data(), filled);
        // Everything up to the last newline is written in one go; the partial line after it moves
        // to the front and waits for more input.
        size_t end = have.rfind('\n');
        if (end == std::string_view::npos) continue;
        put(have.substr(0, end + 1));
        std::memmove(buf.data(), buf.data() + end + 1, filled - end - 1);
        filled -= end + 1;
    }
    // A last line without a newline is written on its own at end of file.
    if (filled > 0) put(std::string_view(buf.data(), filled));
    // Nothing was copied (an empty source), so the target's current size is returned.
    if (first < 0 && out_fd >= 0) {
        struct stat st;
        if (::fstat(out_fd, &st) == 0) first = static_cast<std::int64_t>(st.st_size);
    }
    return first;
}

void removeFile(const std::string& path) {
    if (::unlink(path.c_str()) != 0) throw std::system_error(errno, std::generic_category(), path);
}

}  // namespace

// The copy's offset is not used here. The source is removed only after the copy succeeded, since
// an exception from appendLines skips the removal.
void TaskLogHandler::concatenateLog(const std::string& file, bool remove) {
    std::lock_guard lock(this->lock());
    // On the null device there is nothing to merge into: the file is kept.
    if (logfile.empty()) return;
    appendLines(file, 0, stream().get());
    if (remove) removeFile(file);
}

// The stream is set to null once closed, so a second close skips the flush and close.
void TaskLogHandler::close() {
    std::lock_guard lock(this->lock());
    if (auto s = stream()) {
        s->flush();
        s->close();
        setStream(nullptr);
    }
    Handler::close();
}

// ---------------------------------------------------------------- forked task logs
namespace {

logging::Logger& varnoLogger() {
    static logging::Logger& l = logging::getLogger("zolto.log.varno");
    return l;
}

// The pattern with "{parent}" and "{pid}" replaced in one pass, so text
// that a replacement brings in (a parent path holding "{pid}") stays as is.
std::string forkedName(std::string_view pattern, std::string_view parent, std::string_view pid) {
    std::string out;
    for (size_t i = 0; i < pattern.size();) {
        if (pattern.substr(i).starts_with("{parent}")) {
            out += parent;
            i += 8;
        } else if (pattern.substr(i).starts_with("{pid}")) {
            out += pid;
            i += 5;
        } else {
            out += pattern[i++];
        }
    }
    return out;
}

std::string baseName(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Tells the job runner, when a caller has loaded it, where the child's lines
// start in the parent's file. Only the report call's own errors are
// tolerated; a runner without runtime or reporter is a fault of the caller.
void reportMerge(const std::string& logfile, const std::string& parent_logfile, std::int64_t parent_size) {
    // The module check keeps this a no-op in programs that never loaded the job runner.
    if (!process::is_module_loaded(kevtor::MODULE_NAME)) return;
    auto module = std::any_cast<std::shared_ptr<kevtor::Module>>(process::loaded_module(kevtor::MODULE_NAME));
    // These throws happen outside the try below, so they reach the caller; in forked_finalizer
    // that is before removeFile, so the child's file is kept.
    if (!module || !module->runtime) throw std::runtime_error("zolto.kevtor has no runtime");
    if (!module->runtime->reporter) throw std::runtime_error("zolto.kevtor's runtime has no reporter");
    auto client = module->runtime->reporter->client;
    try {
        if (!client) throw std::runtime_error("the reporter has no client with update_logfile_data");
        client->update_logfile_data(logfile, parent_logfile, parent_size);
    } catch (const std::exception& e) {
        varnoLogger().debug(
            logging::Msg("Could not update the logs for " + baseName(logfile) + " because of " + e.what()));
    }
}

}  // namespace

// Removes each after-fork entry that refers to this handler, so no later fork calls back into a
// destroyed handler.
TaskLogHandler::~TaskLogHandler() {
    for (const auto& e : process::after_fork_entries())
        if (e.object == this) process::remove_after_fork(e.key);
    // A child's finalizer and the child watcher refer to this handler: they
    // must not outlive it.
    process::remove_finalizers(this);
    process::unwatch_children(this);
}

bool TaskLogHandler::forkRegistered() const {
    for (const auto& e : process::after_fork_entries())
        if (e.object == this) return true;
    return false;
}

// The first callback runs forked, which reads its own pid; the second gets the pid of a new child
// and passes it to childStarted. The flag is stored even when the callbacks were already
// registered.
void TaskLogHandler::enableForked(Value consolidate) {
    if (!forkRegistered()) {
        process::register_after_fork(
            this, [](void* object) { forked(*static_cast<TaskLogHandler*>(object)); },
            [](void* object, int pid) { static_cast<TaskLogHandler*>(object)->childStarted(pid); });
        varnoLogger().debug("Enabled forked tasklog generation");
    } else {
        varnoLogger().debug("Forked tasklog generation is already enabled");
    }
    // Under the handler lock: a fork on another thread copies the flag.
    std::lock_guard lock(this->lock());
    _consolidate_forked_logs = std::move(consolidate);
}

// Only the registration is removed; the consolidation flag keeps its value.
void TaskLogHandler::disableForked() {
    for (const auto& e : process::after_fork_entries()) {
        if (e.object == this) {
            process::remove_after_fork(e.key);
            varnoLogger().debug("Disabled forked tasklog generation");
            return;
        }
    }
    varnoLogger().debug("Forked tasklog generation was not enabled.");
}

NextForkLogfileGuard::NextForkLogfileGuard(TaskLogHandler& handler, std::optional<std::string> logfile,
                                           const Value& consolidate)
    : handler_(handler), registered_(handler.forkRegistered()) {
    {
        std::lock_guard lock(handler_.lock());
        current_ = handler_._consolidate_forked_logs;
        previous_block_start_ = handler_.fork_block_start_;
    }
    // A truthy argument turns consolidation on for the block; otherwise the handler's current
    // setting stays.
    Value flag = truthy(consolidate) ? consolidate : current_;
    if (!registered_) handler_.enableForked();
    // Under the handler lock: a fork on another thread copies these.
    std::lock_guard lock(handler_.lock());
    handler_._on_fork_logfile = std::move(logfile);
    handler_._consolidate_forked_logs = std::move(flag);
    // Children started from here on count as this block's, which forkedChildName uses to tell the
    // block's first child from later ones.
    handler_.fork_block_start_ = process::children_started();
}

// The named file is cleared rather than restored, while the flag and block start get their earlier
// values back; the registration is removed only if this guard added it.
NextForkLogfileGuard::~NextForkLogfileGuard() {
    {
        std::lock_guard lock(handler_.lock());
        handler_._on_fork_logfile.reset();
        handler_._consolidate_forked_logs = current_;
        handler_.fork_block_start_ = previous_block_start_;
    }
    if (!registered_) {
        try {
            handler_.disableForked();
        } catch (...) {
            // Only its debug message can fail; the entry is gone by then.
        }
    }
}

// The guard is returned as a prvalue, so the caller gets the one object whose destructor undoes
// the block.
NextForkLogfileGuard TaskLogHandler::next_fork_logfile(std::optional<std::string> file, const Value& consolidate) {
    return NextForkLogfileGuard(*this, std::move(file), consolidate);
}

// Consolidation is forced with no named file, so children get names from the pattern and are
// merged back.
NextForkLogfileGuard TaskLogHandler::consolidate_next_forked_logfile() {
    return NextForkLogfileGuard(*this, std::nullopt, true);
}

// Run in the parent and in the child, which must agree: the child's count
// of children started is the parent's just before the child.
std::string TaskLogHandler::forkedChildName(const std::string& pid) const {
    // E.g. a named file "job.log" with consolidation on and a block that started at 3 children:
    // the child forked when the count is 3 gets "job.log", and the next child, pid 77, gets
    // "job.log:pid-77".
    if (_on_fork_logfile && !_on_fork_logfile->empty()) {
        // A later child of the same named block: its own file, or the first
        // child to exit would merge and remove the file under the others.
        if (truthy(_consolidate_forked_logs) && process::children_started() > fork_block_start_)
            return *_on_fork_logfile + ":pid-" + pid;
        return *_on_fork_logfile;
    }
    return forkedName(forked_log_pattern, logfile, pid);
}

void TaskLogHandler::forked(TaskLogHandler& instance) {
    // A parent on the null device leaves its children there as well, with no file to merge.
    if (instance.logfile.empty()) return;
    // The parent's path and the flag are read before switchFile replaces logfile.
    std::string parent = instance.logfile;
    std::string pid = std::to_string(process::pid());
    bool consolidate = truthy(instance._consolidate_forked_logs);
    std::string name = instance.forkedChildName(pid);
    // The parent's children are not this child's to watch.
    instance.forked_children_.clear();
    if (!consolidate) varnoLogger().info(logging::Msg("Forked process " + pid + " started, log: " + name));
    // The name is predictable: never follow a link planted under it.
    instance.switchFile(name, true);
    // Cleared so that this child's own children take names from the pattern.
    instance._on_fork_logfile.reset();
    // In consolidated mode the start marker goes at the top of the child's file, so it shows where
    // the child's lines begin after the merge.
    if (consolidate) varnoLogger().info(">>>> Begin child log %s", name);
    // An error that ends the child goes into its own log, merged or not.
    process::register_finalizer(
        &instance,
        [&instance, parent, pid, consolidate] {
            if (auto failure = process::child_failure())
                varnoLogger().error(logging::Msg("Forked process " + pid + " failed: " + *failure));
            if (consolidate) instance.forked_finalizer(parent);
        },
        -9999);
}

void TaskLogHandler::childStarted(int pid) {
    std::lock_guard lock(this->lock());
    if (logfile.empty()) return;  // children stay on the null device
    // The name is resolved just as the child's switchFile resolves it, so parent and child agree
    // on the path without communicating.
    forked_children_[pid] = {resolve(forkedChildName(std::to_string(pid))).first,
                             truthy(_consolidate_forked_logs)};
    // One watcher per handler is enough; it is started on the first child.
    if (!watching_children_) {
        process::watch_children(this, [this](int child, int code) { childEnded(child, code); });
        watching_children_ = true;
    }
}

// The entry is taken out under the lock, but the error is logged after the lock is released, since
// the log call may reach this handler again.
void TaskLogHandler::childEnded(int pid, int code) {
    ForkedChild child;
    {
        std::lock_guard lock(this->lock());
        auto it = forked_children_.find(pid);
        if (it == forked_children_.end()) return;
        child = std::move(it->second);
        forked_children_.erase(it);
    }
    struct stat st;
    // A consolidated child's file is removed once its lines are merged, so a file that is gone
    // means it was merged.
    bool merged = child.consolidated && ::lstat(child.path.c_str(), &st) != 0 && errno == ENOENT;
    // A clean exit is silent when the log was merged or was never meant to be; a consolidated
    // child that exits with 0 but left its file is still reported.
    if (code == 0 && (merged || !child.consolidated)) return;
    std::string text = "Forked process " + std::to_string(pid);
    // A negative code is a signal number: -9 gives "was ended by signal 9 (SIGKILL)"; exit code 3
    // gives "ended with exit code 3" followed by the path of the log that was not merged.
    if (code < 0) {
        const char* abbrev = ::sigabbrev_np(-code);
        text += " was ended by signal " + std::to_string(-code);
        if (abbrev) text += std::string(" (SIG") + abbrev + ")";
    } else {
        text += " ended with exit code " + std::to_string(code);
    }
    if (!merged) text += (child.consolidated ? "; its log was not merged: " : "; log: ") + child.path;
    try {
        varnoLogger().error(logging::Msg(text));
    } catch (...) {
        // Reaping goes on; a log call's own failure has nowhere to go.
    }
}

void TaskLogHandler::forked_finalizer(const std::string& parent_logfile, bool remove) {
    // The end marker is logged before the close, so it is the last line of the child's file.
    varnoLogger().info("<<<< End child log %s", logfile);
    std::lock_guard lock(this->lock());
    close();
    struct stat st;
    // A missing parent file throws here, before anything is appended, and the child's file stays.
    if (::stat(parent_logfile.c_str(), &st) != 0) throw std::system_error(errno, std::generic_category(), parent_logfile);
    process::OpenOptions append;
    append.mode = "ab";
    auto parent = process::open_file_stream(parent_logfile, append);
    // Where the child's first line really landed: others may append between
    // a size read and the append itself.
    std::int64_t parent_size = appendLines(logfile, O_NOFOLLOW, parent.get());
    parent->close();
    if (remove) {
        // The runner learns the offset before the file is removed; a throw here keeps the file.
        reportMerge(logfile, parent_logfile, parent_size);
        removeFile(logfile);
    }
}

// ---------------------------------------------------------------- managed pair
ManagedHandlers::ManagedHandlers() : tasklog(*this, "tasklog"), screen(*this, "screen") {}

// Created once and never destroyed: the task log starts on the null device and the screen handler
// on standard output.
ManagedHandlers& managed_handlers() {
    static ManagedHandlers* m = [] {
        auto* h = new ManagedHandlers;
        h->tasklog = std::make_shared<TaskLogHandler>(std::nullopt);
        h->screen = std::make_shared<ScreenHandler>();
        return h;
    }();
    return *m;
}

// Handlers on standard output or standard error stay open, so output at exit still reaches them;
// any std::exception from one close is dropped and the rest are still closed.
void closeManagedHandlers() {
    for (const auto& [name, handler] : managed_handlers()) {
        auto s = handler->stream();
        if (s == process::standard_output() || s == process::standard_error()) continue;
        try {
            handler->close();
        } catch (const std::exception&) {
            // An ordinary error of one close must not stop the others.
        }
    }
}

namespace {

// Loading the library makes the managed pair and registers the exit hook.
const bool loaded = [] {
    // A child must not inherit the counter table's lock from another thread.
    process::register_fork_locks([] { counter_table().mutex.lock(); }, [] { counter_table().mutex.unlock(); },
                                 [] { counter_table().mutex.unlock(); });
    // The pair is created when the library loads, not at its first use.
    managed_handlers();
    // The at-exit hook closes the handlers' files when the process ends.
    process::at_exit(closeManagedHandlers);
    return true;
}();

}  // namespace

}  // namespace zolto::log::varno
