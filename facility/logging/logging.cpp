/*
 * Keeps a tree of named loggers, builds a record for each log call, formats it and sends it to
 * handlers. Loggers live in a registry that is never freed, keyed by dotted name, and each links
 * to its nearest existing ancestor. A log call checks the effective level, builds a record through
 * a replaceable factory that each thread caches, and passes it to every handler up the propagation
 * chain; when the chain has no handler at all, a last-resort handler takes it. A Formatter
 * compiles its '%(field)spec' line template into segments, then renders the record's message
 * through percentFormat, along with the time, exception and stack text. Every lock the module owns
 * is registered, so lock_for_fork can hold all of them across a fork and the child can release or
 * remake them.
 */
#include "facility/logging/logging.hpp"

#include <cxxabi.h>
#include <execinfo.h>
#include <sys/time.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <set>
#include <shared_mutex>
#include <system_error>
#include <thread>
#include <typeinfo>
#include <unordered_map>

#include "facility/process/fork.hpp"
#include "facility/process/process.hpp"
#include "facility/text/text.hpp"

namespace facility::logging {
namespace {

// Wall-clock time as fractional seconds; it is the source of each record's created and of
// start_time.
double now_seconds() {
    struct timespec ts;
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Taken during static initialisation; relativeCreated is counted in milliseconds from this value.
const double start_time = now_seconds();

// ------------------------------------------------------------ level names
// A plain lock (not a reader-writer one): a forked child must be able to give
// it back, and glibc's reader-writer lock only lets its writer thread's id
// release it, which changes in the child. Until a name is added, the
// built-in names are served without taking it.
struct LevelNames {
    // Guards names; the fork hooks take it last and give it back first.
    std::mutex mutex;
    // Set by addLevelName and never cleared; once set, getLevelName stops using its built-in
    // switch and reads the map under the lock.
    std::atomic<bool> changed{false};
    std::map<int, std::string> names{{CRITICAL, "CRITICAL"}, {ERROR, "ERROR"}, {WARNING, "WARNING"},
                                     {INFO, "INFO"},         {DEBUG, "DEBUG"}, {NOTSET, "NOTSET"}};
};

LevelNames& level_names() {
    // Allocated on the heap and never freed, so the names outlive static destruction, as the
    // registry does.
    static LevelNames* n = new LevelNames;
    return *n;
}

// ------------------------------------------------------------ registries
// The registry of loggers and of live handlers; never destroyed, so logging
// from static destructors and exit handlers stays safe.
struct Registry {
    std::recursive_mutex mutex;
    // std::less<> lets find and lower_bound take a string_view without building a string.
    std::map<std::string, std::unique_ptr<Logger>, std::less<>> loggers;
    Logger* root = nullptr;
    // Handlers not yet closed. close() removes a handler from this set, while its locks stay
    // listed below until it is destroyed.
    std::set<Handler*> handlers;
    // What a fork must hold: the lock of every handler alive (closed ones
    // too, since a closed task log can be opened again) and the handlers'
    // inner locks; each registers itself while it exists.
    std::set<std::recursive_mutex*> handler_locks;
    std::set<std::mutex*> inner_locks;
    // Snapshots filled by lock_for_fork, so both after-fork paths release exactly the locks it
    // took; the parent side releases them in reverse order.
    std::vector<std::recursive_mutex*> fork_handler_locks;
    std::vector<std::mutex*> fork_inner_locks;
};

Registry& registry() {
    // Built once on first use. The root logger starts at WARNING, so a chain of NOTSET loggers
    // ends on that level.
    static Registry* r = [] {
        auto* reg = new Registry;
        auto root = std::make_unique<Logger>("root", nullptr);
        root->setLevel(WARNING);
        reg->root = root.get();
        reg->loggers.emplace("root", std::move(root));
        return reg;
    }();
    return *r;
}

struct FactoryHolder {
    std::mutex mutex;
    // Starts at 1 while each thread's cached generation starts at 0, so a thread's first record
    // always loads the factory.
    std::atomic<std::uint64_t> generation{1};
    // The default factory builds a plain LogRecord from the arguments.
    std::shared_ptr<const RecordFactory> factory =
        std::make_shared<const RecordFactory>([](RecordArgs&& a) { return std::make_unique<LogRecord>(std::move(a)); });
};

// Each thread keeps the factory it last used, refreshed when it is replaced,
// so the log call takes no lock. exit() destroys the calling thread's copy
// before the exit handlers, which may still log: they take the lock then.
thread_local std::uint64_t tls_factory_generation = 0;
// Set when this thread's cached copy is destroyed; makeRecord then reads the shared factory under
// the lock instead.
thread_local bool tls_factory_gone = false;
struct ThreadFactory {
    std::shared_ptr<const RecordFactory> factory;
    ~ThreadFactory() { tls_factory_gone = true; }
};
thread_local ThreadFactory tls_factory;

FactoryHolder& factory_holder() {
    static FactoryHolder* f = new FactoryHolder;
    return *f;
}

// ------------------------------------------------------------ fixed fields
enum class Field {
    name, msg, args, levelno, levelname, pathname, filename, module, exc_info, exc_text, stack_info, lineno,
    funcName, created, msecs, relativeCreated, thread, threadName, processName, process, message, asctime
};

// Maps each fixed field name to its enum so appendField and field can switch on it. Names missing
// from the table are looked up among the record's extras.
const std::unordered_map<std::string_view, Field>& field_table() {
    static const std::unordered_map<std::string_view, Field> t{
        {"name", Field::name},           {"msg", Field::msg},
        {"args", Field::args},           {"levelno", Field::levelno},
        {"levelname", Field::levelname}, {"pathname", Field::pathname},
        {"filename", Field::filename},   {"module", Field::module},
        {"exc_info", Field::exc_info},   {"exc_text", Field::exc_text},
        {"stack_info", Field::stack_info}, {"lineno", Field::lineno},
        {"funcName", Field::funcName},   {"created", Field::created},
        {"msecs", Field::msecs},         {"relativeCreated", Field::relativeCreated},
        {"thread", Field::thread},       {"threadName", Field::threadName},
        {"processName", Field::processName}, {"process", Field::process},
        {"message", Field::message},     {"asctime", Field::asctime}};
    return t;
}

// Falls back to the mangled name when demangling fails; free() on the null result of a failed call
// does nothing.
std::string demangle(const char* name) {
    int status = 0;
    char* d = abi::__cxa_demangle(name, nullptr, nullptr, &status);
    std::string out = (status == 0 && d) ? d : name;
    std::free(d);
    return out;
}

// Quoted form used by %r and by error reports: wraps the text in single quotes and escapes
// backslash, quote, newline, carriage return and tab, so a'b becomes 'a\'b'.
std::string reprText(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
        switch (c) {
        case '\\': out += "\\\\"; break;
        case '\'': out += "\\'"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default: out += c;
        }
    }
    return out + "'";
}

std::string reprValue(const Value& v) {
    if (auto* s = std::get_if<std::string>(&v)) return reprText(*s);
    return toText(v);
}

// Renders args as a parenthesised list of quoted values. A single element gets a trailing comma,
// so one string x prints as ('x',), and no arguments print as ().
std::string argsText(const std::vector<Value>& args) {
    std::string out = "(";
    for (size_t i = 0; i < args.size(); ++i) {
        if (i) out += ", ";
        out += reprValue(args[i]);
    }
    if (args.size() == 1) out += ",";
    return out + ")";
}

// ------------------------------------------------------------ percent specs
struct Spec {
    // Flags, width and precision as parsed, where -1 means not given. The padding flags are
    // applied by pad, not passed to snprintf.
    bool left = false, zero = false, plus = false, space = false, alt = false;
    int width = -1;
    int precision = -1;
    char conv = 's';
};

// Parses flags, width, precision and the conversion letter at s[i]; advances i.
Spec parseSpec(std::string_view s, size_t& i) {
    Spec sp;
    for (; i < s.size(); ++i) {
        char c = s[i];
        if (c == '-') sp.left = true;
        else if (c == '0') sp.zero = true;
        else if (c == '+') sp.plus = true;
        else if (c == ' ') sp.space = true;
        else if (c == '#') sp.alt = true;
        else break;
    }
    // Example: "-08.3lld" sets left and zero (the 0 is read as a flag before the width), then
    // width 8 and precision 3, skips ll and ends on d.
    if (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) {
        sp.width = 0;
        while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) sp.width = sp.width * 10 + (s[i++] - '0');
    }
    if (i < s.size() && s[i] == '.') {
        ++i;
        sp.precision = 0;
        while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) sp.precision = sp.precision * 10 + (s[i++] - '0');
    }
    // A length modifier says nothing here (values carry their own type):
    // accepted and ignored, with C's hh, ll, z, j and t beside h, l and L.
    // (Searched as views: strchr would also match a NUL byte, its terminator.)
    if (i < s.size() && std::string_view("hlLzjt").find(s[i]) != std::string_view::npos) {
        char first = s[i++];
        if ((first == 'h' || first == 'l') && i < s.size() && s[i] == first) ++i;
    }
    // A '%' at the end of the text, or a spec that runs past the end, is an error rather than
    // literal text.
    if (i >= s.size()) throw FormatError("incomplete format");
    sp.conv = s[i++];
    // Only these conversion letters are accepted; any other throws a FormatError that names the
    // letter.
    if (std::string_view("srdiufFeEgGxXoc").find(sp.conv) == std::string_view::npos)
        throw FormatError(std::string("unsupported format character '") + sp.conv + "'");
    return sp;
}

// Type names for error messages, chosen by variant index; index 4, the string alternative in
// appendText, falls to default.
const char* typeName(const Value& v) {
    switch (v.index()) {
    case 0: return "NoneType";
    case 1: return "bool";
    case 2: return "int";
    case 3: return "float";
    case 5: return "int";
    default: return "str";
    }
}

// Width is a minimum and a longer body is never cut. Left alignment wins over zero fill. Zero fill
// applies only to numbers and goes after any sign, so "-5" at width 4 becomes "-005", while text
// always pads with spaces.
void pad(std::string& body, const Spec& sp, std::string& out, bool numeric) {
    if (sp.width < 0 || static_cast<int>(body.size()) >= sp.width) {
        out += body;
        return;
    }
    size_t fill = static_cast<size_t>(sp.width) - body.size();
    if (sp.left) {
        out += body;
        out.append(fill, ' ');
    } else if (sp.zero && numeric) {
        size_t sign = (!body.empty() && (body[0] == '-' || body[0] == '+' || body[0] == ' ')) ? 1 : 0;
        out.append(body, 0, sign);
        out.append(fill, '0');
        out.append(body, sign);
    } else {
        out.append(fill, ' ');
        out += body;
    }
}

void applySpec(const Spec& sp, const Value& v, std::string& out) {
    std::string body;
    bool numeric = false;
    // Integer conversions accept both integer types, bool, and finite doubles (truncated toward
    // zero); strings and None throw FormatError.
    auto as_int = [&](std::int64_t& i) {
        if (auto* p = std::get_if<std::int64_t>(&v)) i = *p;
        else if (auto* u = std::get_if<std::uint64_t>(&v)) i = static_cast<std::int64_t>(*u);
        else if (auto* b = std::get_if<bool>(&v)) i = *b;
        else if (auto* d = std::get_if<double>(&v)) {
            if (!std::isfinite(*d)) throw FormatError("cannot convert float infinity or NaN to integer");
            i = static_cast<std::int64_t>(*d);
        } else
            throw FormatError(std::string("%") + sp.conv + " format: a real number is required, not " + typeName(v));
    };
    // Real conversions accept either integer type, a double or bool; strings and None throw
    // FormatError.
    auto as_real = [&](double& d) {
        if (auto* p = std::get_if<double>(&v)) d = *p;
        else if (auto* i = std::get_if<std::int64_t>(&v)) d = static_cast<double>(*i);
        else if (auto* u = std::get_if<std::uint64_t>(&v)) d = static_cast<double>(*u);
        else if (auto* b = std::get_if<bool>(&v)) d = *b;
        else
            throw FormatError(std::string("must be real number, not ") + typeName(v));
    };
    char fmtbuf[32];
    char buf[512];
    // Builds the snprintf format from the plus, space, alternate and precision flags only. Width,
    // zero and left are applied by pad afterwards, so fmtbuf never holds a width.
    auto cfmt = [&](const char* len, char conv) {
        std::string f = "%";
        if (sp.plus) f += '+';
        if (sp.space) f += ' ';
        if (sp.alt) f += '#';
        if (sp.precision >= 0) f += "." + std::to_string(sp.precision);
        f += len;
        f += conv;
        std::snprintf(fmtbuf, sizeof fmtbuf, "%s", f.c_str());
    };
    switch (sp.conv) {
    case 's':
        body = toText(v);
        // Precision truncates text here: "%.3s" of "abcdef" gives "abc".
        if (sp.precision >= 0 && static_cast<int>(body.size()) > sp.precision) body.resize(static_cast<size_t>(sp.precision));
        break;
    case 'r':
        body = reprValue(v);
        if (sp.precision >= 0 && static_cast<int>(body.size()) > sp.precision) body.resize(static_cast<size_t>(sp.precision));
        break;
    case 'd': case 'i': case 'u': case 'x': case 'X': case 'o': {
        numeric = true;
        // %u is an old synonym of %d (C callers write %lu, %zu).
        char conv = sp.conv == 'i' || sp.conv == 'u' ? 'd' : sp.conv;
        // Unsigned values are printed as unsigned, so values above the signed range keep their
        // digits; %d becomes %llu for them.
        if (auto* u = std::get_if<std::uint64_t>(&v)) {
            cfmt("ll", conv == 'd' ? 'u' : conv);
            std::snprintf(buf, sizeof buf, fmtbuf, static_cast<unsigned long long>(*u));
        } else {
            std::int64_t i;
            as_int(i);
            cfmt("ll", conv);
            std::snprintf(buf, sizeof buf, fmtbuf, static_cast<long long>(i));
        }
        body = buf;
        break;
    }
    // The value is turned into a double first, so "%.2f" of the integer 3 gives "3.00".
    case 'f': case 'F': case 'e': case 'E': case 'g': case 'G': {
        double d;
        as_real(d);
        numeric = true;
        cfmt("", sp.conv);
        std::snprintf(buf, sizeof buf, fmtbuf, d);
        body = buf;
        break;
    }
    // A one-character string is used as it is; a number is used as a character code.
    case 'c': {
        if (auto* s = std::get_if<std::string>(&v)) {
            if (s->size() != 1) throw FormatError("%c requires int or char");
            body = *s;
        } else {
            std::int64_t i;
            as_int(i);
            body = std::string(1, static_cast<char>(i));
        }
        break;
    }
    }
    // Every conversion ends here, so width handling lives in one place.
    pad(body, sp, out, numeric);
}

// Must run inside a catch handler, because the bare throw rethrows the exception being handled.
// Gives "type: what()" for standard exceptions and only the demangled type for anything else.
std::string currentExceptionText() {
    std::string type = "unknown exception";
    if (auto* t = abi::__cxa_current_exception_type()) type = demangle(t->name());
    try {
        throw;
    } catch (const std::exception& e) {
        return type + ": " + e.what();
    } catch (...) {
        return type;
    }
}

// Captures up to 64 frames; if backtrace_symbols returns null, each frame prints as '?'.
std::string captureStack() {
    void* frames[64];
    int n = ::backtrace(frames, 64);
    char** symbols = ::backtrace_symbols(frames, n);
    std::string out = "Stack (most recent call last):";
    // Most recent last, skipping this function and the log call itself.
    for (int i = n - 1; i >= 2; --i) {
        out += "\n  ";
        out += symbols ? symbols[i] : "?";
    }
    std::free(symbols);
    return out;
}

HandlerPtr& last_resort() {
    // Never destroyed. At WARNING, it takes records for which no logger on the propagation path
    // had any handler.
    static HandlerPtr* h = [] {
        auto* p = new HandlerPtr(std::make_shared<StreamHandler>());
        (*p)->setLevel(WARNING);
        return p;
    }();
    return *h;
}

}  // namespace

// ------------------------------------------------------------ levels
std::string getLevelName(int level) {
    // Example: level 25 with no name added gives "Level 25".
    auto& n = level_names();
    if (!n.changed.load(std::memory_order_acquire)) {
        switch (level) {
        case CRITICAL: return "CRITICAL";
        case ERROR: return "ERROR";
        case WARNING: return "WARNING";
        case INFO: return "INFO";
        case DEBUG: return "DEBUG";
        case NOTSET: return "NOTSET";
        default: return "Level " + std::to_string(level);
        }
    }
    std::lock_guard lock(n.mutex);
    auto it = n.names.find(level);
    if (it != n.names.end()) return it->second;
    return "Level " + std::to_string(level);
}

// Replaces an existing name for the level. After the first call, every getLevelName takes the
// lock.
void addLevelName(int level, std::string name) {
    auto& n = level_names();
    std::lock_guard lock(n.mutex);
    n.names[level] = std::move(name);
    n.changed.store(true, std::memory_order_release);
}

// ------------------------------------------------------------ values
void appendText(const Value& v, std::string& out) {
    // Integers go through to_chars, doubles through text::appendReal, bool prints as True/False
    // and null as None; strings (index 4) are copied verbatim.
    switch (v.index()) {
    case 0: out += "None"; break;
    case 1: out += std::get<bool>(v) ? "True" : "False"; break;
    case 2: {
        char buf[24];
        auto r = std::to_chars(buf, buf + sizeof buf, std::get<std::int64_t>(v));
        out.append(buf, r.ptr);
        break;
    }
    case 3: text::appendReal(std::get<double>(v), out); break;
    case 5: {
        char buf[24];
        auto r = std::to_chars(buf, buf + sizeof buf, std::get<std::uint64_t>(v));
        out.append(buf, r.ptr);
        break;
    }
    default: out += std::get<std::string>(v);
    }
}

Value value(float v) {
    // The float's own shortest form read back as a double: 0.1f stays 0.1
    // instead of 0.10000000149011612.
    if (!std::isfinite(v)) return static_cast<double>(v);
    char buf[32];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    double d = static_cast<double>(v);
    std::from_chars(buf, r.ptr, d);
    return d;
}

std::string toText(const Value& v) {
    std::string s;
    appendText(v, s);
    return s;
}

std::string percentFormat(std::string_view templ, const std::vector<Value>& args) {
    std::string out;
    out.reserve(templ.size() + 16 * args.size());
    size_t next = 0;
    for (size_t i = 0; i < templ.size();) {
        size_t p = templ.find('%', i);
        if (p == std::string_view::npos) {
            out.append(templ.substr(i));
            break;
        }
        out.append(templ.substr(i, p - i));
        i = p + 1;
        if (i < templ.size() && templ[i] == '%') {
            out += '%';
            ++i;
            continue;
        }
        Spec sp = parseSpec(templ, i);
        if (next >= args.size()) throw FormatError("not enough arguments for format string");
        applySpec(sp, args[next++], out);
    }
    // The argument count must match exactly: too few arguments throw at the spec that runs short,
    // and leftover ones throw here.
    if (next < args.size()) throw FormatError("not all arguments converted during string formatting");
    return out;
}

// ------------------------------------------------------------ records
std::string moduleFromPath(std::string_view path) {
    // "/src/net/link.cpp" gives "link" and "a.b.c" gives "a.b"; a name whose only dot is its first
    // character, such as ".rc", is kept whole.
    auto slash = path.find_last_of('/');
    std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
    auto dot = base.find_last_of('.');
    return std::string(dot == std::string_view::npos || dot == 0 ? base : base.substr(0, dot));
}

// Copies the arguments, then delegates to the moving constructor.
LogRecord::LogRecord(const RecordArgs& a) : LogRecord(RecordArgs(a)) {}

LogRecord::LogRecord(RecordArgs&& a)
    : name(std::move(a.name)), msg(std::move(a.msg)), args(std::move(a.args)), levelno(a.level),
      levelname(getLevelName(a.level)), pathname(std::move(a.pathname)), exc_info(std::move(a.exc_info)),
      stack_info(std::move(a.sinfo)), lineno(a.lineno), funcName(std::move(a.func)) {
    auto slash = pathname.find_last_of('/');
    filename = slash == std::string::npos ? pathname : pathname.substr(slash + 1);
    module = moduleFromPath(pathname);
    created = now_seconds();
    // Fractional seconds become whole milliseconds, truncated: created 12.3456 gives msecs 345.
    msecs = static_cast<std::int64_t>((created - std::floor(created)) * 1000.0);
    relativeCreated = (created - start_time) * 1000.0;
    thread = process::thread_id();
    threadName = process::thread_name();
    processName = process::process_name();
    process = process::pid();
}

std::string LogRecord::getMessage() const {
    // With no arguments msg is returned as it is, so a literal % in it needs no escaping and
    // cannot throw.
    if (args.empty()) return msg;
    return percentFormat(msg, args);
}

// Extras are kept in insertion order in a small vector and searched linearly; setting an existing
// key replaces its value.
void LogRecord::set(std::string_view key, Value v) {
    for (auto& [k, val] : extra_)
        if (k == key) {
            val = std::move(v);
            return;
        }
    extra_.emplace_back(std::string(key), std::move(v));
}

const Value* LogRecord::find(std::string_view key) const {
    for (auto& [k, val] : extra_)
        if (k == key) return &val;
    return nullptr;
}

// Appends a field's text form. Returns false when the key is neither a fixed field nor an extra;
// applyFormat turns that into FormatError.
bool LogRecord::appendField(std::string_view key, std::string& out) const {
    // The two fields every line format names skip the table.
    if (key == "message") {
        out += message;
        return true;
    }
    if (key == "asctime") {
        out += asctime;
        return true;
    }
    auto& t = field_table();
    auto it = t.find(key);
    if (it == t.end()) {
        if (const Value* v = find(key)) {
            appendText(*v, out);
            return true;
        }
        return false;
    }
    char buf[32];
    switch (it->second) {
    case Field::name: out += name; break;
    case Field::msg: out += msg; break;
    case Field::args: out += argsText(args); break;
    case Field::levelno: out += std::to_string(levelno); break;
    case Field::levelname: out += levelname; break;
    case Field::pathname: out += pathname; break;
    case Field::filename: out += filename; break;
    case Field::module: out += module; break;
    // Only a placeholder is written, never the exception's contents; exc_text carries the rendered
    // form.
    case Field::exc_info: out += exc_info ? "<exception>" : "None"; break;
    case Field::exc_text: out += exc_text; break;
    case Field::stack_info: out += stack_info; break;
    case Field::lineno: out += std::to_string(lineno); break;
    case Field::funcName: out += funcName; break;
    case Field::created: text::appendReal(created, out); break;
    case Field::msecs: out += std::to_string(msecs); break;
    case Field::relativeCreated: text::appendReal(relativeCreated, out); break;
    case Field::thread: std::snprintf(buf, sizeof buf, "%ld", thread); out += buf; break;
    case Field::threadName: out += threadName; break;
    case Field::processName: out += processName; break;
    case Field::process: out += std::to_string(process); break;
    case Field::message: out += message; break;
    case Field::asctime: out += asctime; break;
    }
    return true;
}

// Numeric fixed fields come back typed, so a spec such as %(levelno)03d can format them; every
// other fixed field comes back as its text.
std::optional<Value> LogRecord::field(std::string_view key) const {
    auto& t = field_table();
    auto it = t.find(key);
    if (it == t.end()) {
        if (const Value* v = find(key)) return *v;
        return std::nullopt;
    }
    switch (it->second) {
    case Field::levelno: return Value(static_cast<std::int64_t>(levelno));
    case Field::lineno: return Value(static_cast<std::int64_t>(lineno));
    case Field::created: return Value(created);
    case Field::msecs: return Value(msecs);
    case Field::relativeCreated: return Value(relativeCreated);
    case Field::thread: return Value(static_cast<std::int64_t>(thread));
    case Field::process: return Value(static_cast<std::int64_t>(process));
    default: {
        std::string s;
        appendField(key, s);
        return Value(std::move(s));
    }
    }
}

void setLogRecordFactory(RecordFactory factory) {
    auto& f = factory_holder();
    // The factory is wrapped outside the lock, so the critical section is a single pointer swap.
    auto p = std::make_shared<const RecordFactory>(std::move(factory));
    std::lock_guard lock(f.mutex);
    f.factory = std::move(p);
    // Bumping the generation makes each thread's makeRecord reload the factory on its next call.
    f.generation.fetch_add(1, std::memory_order_acq_rel);
}

RecordFactory getLogRecordFactory() {
    auto& f = factory_holder();
    std::lock_guard lock(f.mutex);
    return *f.factory;
}

RecordPtr makeRecord(RecordArgs&& args) {
    auto& f = factory_holder();
    std::uint64_t gen = f.generation.load(std::memory_order_acquire);
    // After this thread's cache is destroyed (for example while exit handlers run), the shared
    // pointer is copied under the lock and called after the lock is released; the copy keeps the
    // factory alive during the call.
    if (tls_factory_gone) {
        std::unique_lock lock(f.mutex);
        auto factory = f.factory;
        lock.unlock();
        return (*factory)(std::move(args));
    }
    // A stale generation reloads the cache under the lock; otherwise the call takes no lock at
    // all.
    if (tls_factory_generation != gen) {
        std::lock_guard lock(f.mutex);
        tls_factory.factory = f.factory;
        tls_factory_generation = f.generation.load(std::memory_order_relaxed);
    }
    return (*tls_factory.factory)(std::move(args));
}

// ------------------------------------------------------------ formatter
Formatter::Formatter(std::string fmt, std::string datefmt) : fmt_(std::move(fmt)), datefmt_(std::move(datefmt)) {
    // Compiles fmt into segments: runs of literal text and %(name)spec fields. Example:
    // "%(asctime)s %(levelname)-8s %(message)s" gives asctime/s, " ", levelname/-8s, " ",
    // message/s. A % followed by anything but % or (, a missing ')', or a bad spec throws
    // invalid_argument.
    std::string_view s = fmt_;
    std::string literal;
    for (size_t i = 0; i < s.size();) {
        char c = s[i];
        if (c != '%') {
            literal += c;
            ++i;
            continue;
        }
        if (i + 1 < s.size() && s[i + 1] == '%') {
            literal += '%';
            i += 2;
            continue;
        }
        if (i + 1 >= s.size() || s[i + 1] != '(')
            throw std::invalid_argument("Invalid format '" + fmt_ + "' for '%' style");
        size_t close = s.find(')', i + 2);
        if (close == std::string_view::npos) throw std::invalid_argument("Invalid format '" + fmt_ + "' for '%' style");
        std::string name(s.substr(i + 2, close - i - 2));
        size_t j = close + 1;
        size_t spec_start = j;
        try {
            // Only checks the spec and finds where it ends. The spec text is stored and parsed
            // again on every format.
            parseSpec(s, j);
        } catch (const FormatError&) {
            throw std::invalid_argument("Invalid format '" + fmt_ + "' for '%' style");
        }
        if (!literal.empty()) segments_.push_back({std::move(literal), false, {}});
        // The moved-from string is cleared so the next literal starts empty.
        literal.clear();
        // Only a template that names asctime makes format compute the time.
        if (name == "asctime") uses_time_ = true;
        segments_.push_back({std::move(name), true, std::string(s.substr(spec_start, j - spec_start))});
        i = j;
    }
    if (!literal.empty()) segments_.push_back({std::move(literal), false, {}});
}

std::tm Formatter::converter(double seconds) const {
    // Whole seconds only; the milliseconds are added from msecs.
    std::time_t t = static_cast<std::time_t>(std::floor(seconds));
    std::tm tm{};
    ::localtime_r(&t, &tm);
    return tm;
}

std::string Formatter::formatTime(const LogRecord& record, const std::string& datefmt) const {
    std::tm tm = converter(record.created);
    char buf[256];
    if (!datefmt.empty()) {
        size_t n = std::strftime(buf, sizeof buf, datefmt.c_str(), &tm);
        return std::string(buf, n);
    }
    size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    char ms[8];
    // The default form ends in a comma and three-digit milliseconds, so msecs 7 adds ",007".
    std::snprintf(ms, sizeof ms, ",%03d", static_cast<int>(record.msecs));
    return std::string(buf, n) + ms;
}

std::string Formatter::formatException(std::exception_ptr ex) const {
    if (!ex) return "";
    try {
        // Rethrown so the exception is being handled, as currentExceptionText requires. Trailing
        // newlines are stripped so format adds exactly one separator.
        std::rethrow_exception(ex);
    } catch (...) {
        std::string s = currentExceptionText();
        while (!s.empty() && s.back() == '\n') s.pop_back();
        return s;
    }
}

std::string Formatter::formatStack(const std::string& stack_info) const { return stack_info; }

void Formatter::applyFormat(const LogRecord& record, std::string& out) const {
    for (const auto& seg : segments_) {
        if (!seg.field) {
            out += seg.text;
        } else if (seg.spec == "s") {
            if (!record.appendField(seg.text, out)) throw FormatError("Formatting field not found in record: '" + seg.text + "'");
        } else {
            auto v = record.field(seg.text);
            if (!v) throw FormatError("Formatting field not found in record: '" + seg.text + "'");
            size_t i = 0;
            applySpec(parseSpec(seg.spec, i), *v, out);
        }
    }
}

std::string Formatter::formatMessage(LogRecord& record) {
    std::string out;
    out.reserve(fmt_.size() + record.message.size() + 64);
    applyFormat(record, out);
    return out;
}

std::string Formatter::format(LogRecord& record) {
    // Order matters: message and asctime are stored on the record before the template reads them.
    // exc_text is cached on the record, so later handlers reuse the first rendering.
    record.message = record.getMessage();
    if (usesTime()) record.asctime = formatTime(record, datefmt_);
    std::string s = formatMessage(record);
    if (record.exc_info && record.exc_text.empty()) record.exc_text = formatException(record.exc_info);
    if (!record.exc_text.empty()) {
        // The exception text and the stack each start on a new line.
        if (s.empty() || s.back() != '\n') s += '\n';
        s += record.exc_text;
    }
    if (!record.stack_info.empty()) {
        if (s.empty() || s.back() != '\n') s += '\n';
        s += formatStack(record.stack_info);
    }
    return s;
}

// ------------------------------------------------------------ handlers
Handler::Handler() {
    // Registering lock_ and formatter_mutex_ lets lock_for_fork hold them across a fork; the
    // destructor removes them again.
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    r.handlers.insert(this);
    r.handler_locks.insert(&lock_);
    r.inner_locks.insert(&formatter_mutex_);
}

Handler::~Handler() {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    r.handlers.erase(this);
    r.handler_locks.erase(&lock_);
    r.inner_locks.erase(&formatter_mutex_);
}

void Handler::setFormatter(FormatterPtr formatter) {
    std::lock_guard lock(formatter_mutex_);
    formatter_ = std::move(formatter);
}

FormatterPtr Handler::formatter() const {
    std::lock_guard lock(formatter_mutex_);
    return formatter_;
}

std::string Handler::format(LogRecord& record) {
    FormatterPtr f = formatter();
    // With no formatter set, one shared default Formatter is used; it is created once and never
    // freed.
    if (!f) {
        static Formatter* plain = new Formatter;
        return plain->format(record);
    }
    return f->format(record);
}

bool Handler::handle(LogRecord& record) {
    // The level is checked before locking. lock_ is re-entrant, so emit may call flush, which
    // takes it again. Exceptions from emit never reach the caller.
    if (record.levelno < level()) return false;
    std::lock_guard lock(lock_);
    try {
        emit(record);
    } catch (...) {
        handleError(record, std::current_exception());
    }
    return true;
}

// Only leaves the set of live handlers; its locks stay registered until it is destroyed, as the
// registry's note requires.
void Handler::close() {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    r.handlers.erase(this);
}

// Writes a block with the error, the raw message and its arguments to standard error; any failure
// while doing so is swallowed.
void Handler::handleError(LogRecord& record, std::exception_ptr error) {
    try {
        std::string text = "--- Logging error ---\n";
        try {
            std::rethrow_exception(error);
        } catch (...) {
            text += currentExceptionText();
        }
        text += "\nMessage: " + reprText(record.msg) + "\nArguments: " + argsText(record.args) + "\n";
        process::standard_error()->write(text);
    } catch (...) {
        // Nowhere left to report to.
    }
}

StreamHandler::StreamHandler(process::StreamPtr stream)
    : stream_(stream ? std::move(stream) : process::standard_error()) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    r.inner_locks.insert(&stream_mutex_);
}

// Leaves the stream unset and registers only its lock.
StreamHandler::StreamHandler(NoStream) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    r.inner_locks.insert(&stream_mutex_);
}

StreamHandler::~StreamHandler() {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    r.inner_locks.erase(&stream_mutex_);
}

process::StreamPtr StreamHandler::stream() const {
    std::lock_guard lock(stream_mutex_);
    return stream_;
}

void StreamHandler::setStream(process::StreamPtr stream) {
    std::lock_guard lock(stream_mutex_);
    stream_ = std::move(stream);
}

void StreamHandler::emit(LogRecord& record) {
    // The newline is added after formatting. A missing stream throws EBADF, which handle reports
    // through handleError. Every record is flushed as soon as it is written.
    std::string text = format(record);
    text += '\n';
    auto s = stream();
    if (!s) throw std::system_error(EBADF, std::generic_category(), "handler has no stream");
    s->write(text);
    flush();
}

void StreamHandler::flush() {
    std::lock_guard lock(this->lock());
    if (auto s = stream()) s->flush();
}

// ------------------------------------------------------------ loggers
Logger::Logger(std::string name, Logger* parent)
    : name_(std::move(name)), parent_(parent), handlers_(std::make_shared<const std::vector<HandlerPtr>>()) {}

int Logger::getEffectiveLevel() const {
    // Walks up to the first logger with a level set; the result is NOTSET only when every logger
    // on the chain is NOTSET.
    for (const Logger* l = this; l; l = l->parent()) {
        int lv = l->level();
        if (lv != NOTSET) return lv;
    }
    return NOTSET;
}

// Copy-on-write: a new vector replaces the old one, so a log call iterating an older snapshot is
// not disturbed. Adding the same handler twice is ignored.
void Logger::addHandler(HandlerPtr handler) {
    std::lock_guard lock(handlers_mutex_);
    for (auto& h : *handlers_)
        if (h == handler) return;
    auto next = std::make_shared<std::vector<HandlerPtr>>(*handlers_);
    next->push_back(std::move(handler));
    handlers_ = std::move(next);
}

void Logger::removeHandler(const Handler* handler) {
    std::lock_guard lock(handlers_mutex_);
    auto next = std::make_shared<std::vector<HandlerPtr>>(*handlers_);
    next->erase(std::remove_if(next->begin(), next->end(), [&](const HandlerPtr& h) { return h.get() == handler; }),
                next->end());
    handlers_ = std::move(next);
}

void Logger::removeHandler(const HandlerPtr& handler) { removeHandler(handler.get()); }

std::vector<HandlerPtr> Logger::handlers() const {
    std::lock_guard lock(handlers_mutex_);
    return *handlers_;
}

void Logger::log(int level, std::string_view msg, std::vector<Value> args, LogOptions options) {
    // The level test comes first, so a disabled call builds no record and captures no stack.
    if (!isEnabledFor(level)) return;
    RecordArgs a;
    a.name = name_;
    a.level = level;
    a.pathname = std::move(options.pathname);
    a.lineno = options.lineno;
    a.msg = std::string(msg);
    a.args = std::move(args);
    a.exc_info = std::move(options.exc_info);
    a.func = std::move(options.func);
    if (options.stack_info) a.sinfo = captureStack();
    RecordPtr record = makeRecord(std::move(a));
    // An extra may not name a fixed field, message, asctime or a key already on the record; any
    // such key throws invalid_argument.
    for (const auto& [key, v] : options.extra) {
        if (key == "message" || key == "asctime" || record->field(key))
            throw std::invalid_argument("Attempt to overwrite '" + key + "' in LogRecord");
        record->set(key, v);
    }
    handle(*record);
}

void Logger::handle(LogRecord& record) {
    // Each logger's handler list is copied under its lock and used outside it. A handler filtered
    // out by level still counts as found, so the last resort serves only when the chain has no
    // handlers at all. Propagation stops after the first logger whose propagate() is false.
    bool found = false;
    for (Logger* l = this; l; l = l->parent()) {
        std::shared_ptr<const std::vector<HandlerPtr>> hs;
        {
            std::lock_guard lock(l->handlers_mutex_);
            hs = l->handlers_;
        }
        for (const auto& h : *hs) {
            found = true;
            if (record.levelno >= h->level()) h->handle(record);
        }
        if (!l->propagate()) break;
    }
    if (!found) {
        auto& lr = last_resort();
        if (record.levelno >= lr->level()) lr->handle(record);
    }
}

Logger& getLogger(std::string_view name) {
    auto& r = registry();
    // An empty name and "root" both return the root without locking. Example: with only "a"
    // existing, "a.b.c" gets "a" as its parent. Making "a.b" later also finds "a" and moves
    // "a.b.c", whose parent was "a", under itself, while "a.b.c.d", parented to "a.b.c", stays
    // where it is.
    if (name.empty() || name == "root") return *r.root;
    std::lock_guard lock(r.mutex);
    auto it = r.loggers.find(name);
    if (it != r.loggers.end()) return *it->second;
    // The nearest existing ancestor becomes the parent.
    Logger* parent = r.root;
    // Tries each dotted prefix from longest to shortest.
    for (size_t dot = name.rfind('.'); dot != std::string_view::npos && dot > 0; dot = name.rfind('.', dot - 1)) {
        auto pit = r.loggers.find(name.substr(0, dot));
        if (pit != r.loggers.end()) {
            parent = pit->second.get();
            break;
        }
        if (dot == 0) break;
    }
    auto logger = std::make_unique<Logger>(std::string(name), parent);
    Logger* created = logger.get();
    // Descendants made earlier now hang below the new logger.
    std::string prefix = std::string(name) + ".";
    for (auto d = r.loggers.lower_bound(prefix); d != r.loggers.end() && d->first.starts_with(prefix); ++d) {
        Logger* child = d->second.get();
        if (child->parent() == parent) child->parent_.store(created, std::memory_order_release);
    }
    r.loggers.emplace(std::string(name), std::move(logger));
    return *created;
}

// Takes the registry lock, then tries every handler lock, then every inner lock (the handlers'
// own, each logger's handler-list lock, the factory lock), then the level-name lock. On success it
// returns with all of them held. On any miss it releases them in reverse and sleeps, doubling the
// pause from 20 to 640 microseconds and then staying at 1000.
void lock_for_fork() {
    auto& r = registry();
    auto& f = factory_holder();
    auto& n = level_names();
    auto pause = std::chrono::microseconds(20);
    for (;;) {
        // Nothing is awaited while the registry lock is held: every other lock
        // is only tried, and on a miss all are given back before waiting, so a
        // thread that holds a handler lock and wants the registry (a closing
        // handler) or another lock always gets through.
        r.mutex.lock();
        // Rebuilt on every attempt, since handlers may come and go while the registry lock is
        // released.
        r.fork_handler_locks.assign(r.handler_locks.begin(), r.handler_locks.end());
        r.fork_inner_locks.assign(r.inner_locks.begin(), r.inner_locks.end());
        for (auto& [name, logger] : r.loggers) r.fork_inner_locks.push_back(&logger->handlers_mutex_);
        r.fork_inner_locks.push_back(&f.mutex);
        size_t handlers = 0, inner = 0;
        bool names = false;
        while (handlers < r.fork_handler_locks.size() && r.fork_handler_locks[handlers]->try_lock()) ++handlers;
        if (handlers == r.fork_handler_locks.size())
            while (inner < r.fork_inner_locks.size() && r.fork_inner_locks[inner]->try_lock()) ++inner;
        if (inner == r.fork_inner_locks.size()) names = n.mutex.try_lock();
        if (names) return;
        while (inner > 0) r.fork_inner_locks[--inner]->unlock();
        while (handlers > 0) r.fork_handler_locks[--handlers]->unlock();
        r.mutex.unlock();
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::microseconds(1000));
    }
}

// Parent side: releases in the reverse of lock_for_fork's order, with the registry lock last.
void unlock_after_fork() {
    auto& r = registry();
    level_names().mutex.unlock();
    for (auto it = r.fork_inner_locks.rbegin(); it != r.fork_inner_locks.rend(); ++it) (*it)->unlock();
    for (auto it = r.fork_handler_locks.rbegin(); it != r.fork_handler_locks.rend(); ++it) (*it)->unlock();
    r.fork_inner_locks.clear();
    r.fork_handler_locks.clear();
    r.mutex.unlock();
}

void reinit_after_fork() {
    using process::remake_lock;
    auto& r = registry();
    // The plain and shared locks were taken by this very thread, which lives
    // on in the child: giving them back is enough (and keeps thread checkers
    // informed). Re-entrant ones record the parent's thread id and are remade.
    level_names().mutex.unlock();
    for (auto* m : r.fork_inner_locks) m->unlock();
    for (auto* m : r.fork_handler_locks) remake_lock(*m);
    r.fork_inner_locks.clear();
    r.fork_handler_locks.clear();
    remake_lock(r.mutex);
}

namespace {

// Every forked child (start_child's or a plain fork()) gets usable logging locks.
const bool fork_locks_registered = [] {
    // Runs during this file's static initialisation, so the hooks are in place before any logging
    // code calls fork.
    process::register_fork_locks(lock_for_fork, unlock_after_fork, reinit_after_fork);
    return true;
}();

}  // namespace

}  // namespace facility::logging
