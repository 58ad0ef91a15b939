// The logging facility: hierarchical named loggers, records made by one
// process-wide replaceable factory, percent-style formatters and handlers
// with a re-entrant lock each. One instance per process, whichever library
// logs (this library is shared).
//
// Threading: every call is thread-safe. A handler's lock is held around its
// emit; handler errors never reach the log call, they are reported on the
// standard error stream by `Handler::handleError`.
// Fork: `lock_for_fork` takes the registry lock, every live handler's lock
// and the facility's inner locks; `unlock_after_fork` gives them back in the
// parent and `reinit_after_fork` makes them usable in the child, so a child
// forked while other threads log starts with usable locks. They run around
// every fork() of the process, through the process facility's atfork hooks
// (registered when this library loads).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <exception>
#include <filesystem>
#include <type_traits>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "facility/process/stream.hpp"

namespace facility::logging {

// ---------------------------------------------------------------- levels
inline constexpr int NOTSET = 0;
inline constexpr int DEBUG = 10;
inline constexpr int INFO = 20;
inline constexpr int WARNING = 30;
inline constexpr int ERROR = 40;
inline constexpr int CRITICAL = 50;

// The name of a level ("Level N" for an unregistered number).
std::string getLevelName(int level);
void addLevelName(int level, std::string name);

// ---------------------------------------------------------------- values
struct None {
    bool operator==(const None&) const = default;
};

// A value of a record field or a message argument. Unsigned integers above
// the signed 64-bit range keep their own alternative, so they print as the
// unsigned number they are.
using Value = std::variant<None, bool, std::int64_t, double, std::string, std::uint64_t>;

// Message arguments as a C++ caller passes them: every integer type prints
// as its number (a plain `char` as its character), a float as its shortest
// decimal form (0.1f as 0.1), a null `const char*` as None, enumerations as
// their underlying number. Converting an argument never throws on its value.
inline Value value(bool v) { return v; }
inline Value value(char v) { return std::string(1, v); }
inline Value value(signed char v) { return static_cast<std::int64_t>(v); }
inline Value value(unsigned char v) { return static_cast<std::int64_t>(v); }
inline Value value(short v) { return static_cast<std::int64_t>(v); }
inline Value value(unsigned short v) { return static_cast<std::int64_t>(v); }
inline Value value(int v) { return static_cast<std::int64_t>(v); }
inline Value value(long v) { return static_cast<std::int64_t>(v); }
inline Value value(long long v) { return static_cast<std::int64_t>(v); }
inline Value value(unsigned long long v) {
    if (v <= static_cast<unsigned long long>(INT64_MAX)) return static_cast<std::int64_t>(v);
    return static_cast<std::uint64_t>(v);
}
inline Value value(unsigned v) { return value(static_cast<unsigned long long>(v)); }
inline Value value(unsigned long v) { return value(static_cast<unsigned long long>(v)); }
Value value(float v);
inline Value value(double v) { return v; }
inline Value value(long double v) { return static_cast<double>(v); }
inline Value value(const char* v) {
    if (!v) return None{};
    return std::string(v);
}
inline Value value(char* v) { return value(static_cast<const char*>(v)); }
inline Value value(std::nullptr_t) { return None{}; }
inline Value value(std::string v) { return v; }
inline Value value(std::string_view v) { return std::string(v); }
inline Value value(const std::filesystem::path& v) { return v.string(); }
inline Value value(None) { return None{}; }
inline Value value(Value v) { return v; }
template <typename E>
    requires std::is_enum_v<E>
Value value(E v) {
    return value(static_cast<std::underlying_type_t<E>>(v));
}

// Appends the text form of a value: text as is, integers in decimal, reals in
// shortest round-trip form ("1.0" for integral ones), True/False, None.
void appendText(const Value& v, std::string& out);
std::string toText(const Value& v);

// The error a format or message template raises when it does not fit.
class FormatError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Applies percent-style positional arguments: %s %r %d %i %u %f %F %e %g %x
// %X %o %c %% with flags (-, 0, +, space, #), width and precision. A length
// modifier (h, l, L, and C's hh, ll, z, j, t) is accepted and ignored.
std::string percentFormat(std::string_view templ, const std::vector<Value>& args);

// ---------------------------------------------------------------- records
// Extra named fields of one record, as a caller gives them to a log call.
using Extra = std::vector<std::pair<std::string, Value>>;

// What a record is made from.
struct RecordArgs {
    std::string name;          // logger name
    int level = INFO;
    std::string pathname;      // source path
    int lineno = 0;
    std::string msg;           // message template
    std::vector<Value> args;   // template arguments
    std::exception_ptr exc_info;
    std::string func;
    std::string sinfo;         // stack text, empty for none
};

class LogRecord {
public:
    explicit LogRecord(const RecordArgs& args);
    explicit LogRecord(RecordArgs&& args);
    LogRecord(const LogRecord&) = default;
    LogRecord& operator=(const LogRecord&) = default;
    virtual ~LogRecord() = default;

    std::string name;
    std::string msg;
    std::vector<Value> args;
    int levelno = INFO;
    std::string levelname;
    std::string pathname;
    std::string filename;
    std::string module;
    std::exception_ptr exc_info;
    std::string exc_text;
    std::string stack_info;
    int lineno = 0;
    std::string funcName;
    double created = 0;        // seconds since the epoch
    std::int64_t msecs = 0;
    double relativeCreated = 0;
    long thread = 0;
    std::string threadName;
    std::string processName;
    int process = 0;
    // Set by formatting.
    std::string message;
    std::string asctime;

    // The template with its arguments applied (the template unchanged when
    // there are none). Throws FormatError when they do not fit.
    std::string getMessage() const;

    // Named fields beyond the fixed ones (caller extras, formatter output).
    void set(std::string_view key, Value v);
    const Value* find(std::string_view key) const;
    bool has(std::string_view key) const { return find(key) != nullptr; }
    const std::vector<std::pair<std::string, Value>>& extra() const { return extra_; }

    // Appends the text form of the field `key` (fixed or extra) to `out`;
    // false when the record has no such field. Subclasses add their fields.
    virtual bool appendField(std::string_view key, std::string& out) const;
    // The field as a value, or nothing when the record has no such field.
    virtual std::optional<Value> field(std::string_view key) const;

private:
    std::vector<std::pair<std::string, Value>> extra_;
};

using RecordPtr = std::unique_ptr<LogRecord>;
// Factories may take the arguments by const reference or move from them.
using RecordFactory = std::function<RecordPtr(RecordArgs&&)>;

// One factory per process; every record is made by the factory current at
// the log call.
void setLogRecordFactory(RecordFactory factory);
RecordFactory getLogRecordFactory();
RecordPtr makeRecord(RecordArgs&& args);

// ---------------------------------------------------------------- formatter
class Formatter {
public:
    explicit Formatter(std::string fmt = "%(message)s", std::string datefmt = "");
    virtual ~Formatter() = default;

    const std::string& fmt() const { return fmt_; }
    const std::string& datefmt() const { return datefmt_; }

    bool usesTime() const { return uses_time_; }
    // Turns seconds since the epoch into calendar time (local time here).
    virtual std::tm converter(double seconds) const;
    // `converter` of the record's creation time through strftime-style
    // `datefmt`; the default layout "YYYY-mm-dd HH:MM:SS,mmm" without one.
    virtual std::string formatTime(const LogRecord& record, const std::string& datefmt) const;
    // The exception's type and message, without a final line break.
    virtual std::string formatException(std::exception_ptr ex) const;
    virtual std::string formatStack(const std::string& stack_info) const;
    // Applies the format string to the record's fields.
    virtual std::string formatMessage(LogRecord& record);
    // What a handler calls: message, time, exception and stack text.
    virtual std::string format(LogRecord& record);

protected:
    // Appends the format string applied to `record` to `out`.
    void applyFormat(const LogRecord& record, std::string& out) const;

private:
    struct Segment {
        std::string text;   // literal, or the field name when `field`
        bool field = false;
        std::string spec;   // conversion spec after the name, e.g. "s", "-10s", "d"
    };
    std::string fmt_;
    std::string datefmt_;
    std::vector<Segment> segments_;
    bool uses_time_ = false;
};

using FormatterPtr = std::shared_ptr<Formatter>;

// ---------------------------------------------------------------- handlers
class Handler {
public:
    Handler();
    Handler(const Handler&) = delete;
    Handler& operator=(const Handler&) = delete;
    virtual ~Handler();

    const std::string& get_name() const { return name_; }
    void set_name(std::string name) { name_ = std::move(name); }
    // Read by every logging thread while another may set it.
    int level() const { return level_.load(std::memory_order_relaxed); }
    void setLevel(int level) { level_.store(level, std::memory_order_relaxed); }

    void setFormatter(FormatterPtr formatter);
    FormatterPtr formatter() const;

    void acquire() { lock_.lock(); }
    void release() { lock_.unlock(); }
    std::recursive_mutex& lock() { return lock_; }

    // Formats with the handler's formatter (a plain Formatter when none).
    std::string format(LogRecord& record);
    // Level test, then emit under the handler lock; errors go to handleError.
    bool handle(LogRecord& record);
    virtual void emit(LogRecord& record) = 0;
    virtual void flush() {}
    // Withdraws the handler from the facility.
    virtual void close();
    // Reports the error being handled on the standard error stream.
    virtual void handleError(LogRecord& record, std::exception_ptr error);

private:
    std::recursive_mutex lock_;
    mutable std::mutex formatter_mutex_;
    FormatterPtr formatter_;
    std::string name_;
    std::atomic<int> level_{NOTSET};
};

using HandlerPtr = std::shared_ptr<Handler>;

class StreamHandler : public Handler {
public:
    // A StreamHandler without a stream writes to the standard error stream.
    explicit StreamHandler(process::StreamPtr stream = nullptr);
    // For subclasses that bind no stream at construction.
    struct NoStream {};
    explicit StreamHandler(NoStream);
    ~StreamHandler() override;

    // The stream writes go to; read anew at each emit and flush.
    virtual process::StreamPtr stream() const;
    virtual void setStream(process::StreamPtr stream);

    // Writes format(record) and a line feed in one write, then flushes.
    void emit(LogRecord& record) override;
    void flush() override;

protected:
    mutable std::mutex stream_mutex_;
    process::StreamPtr stream_;
};

// ---------------------------------------------------------------- loggers
// A message template with the place of the log call, so records know their
// source file, line and function.
struct Msg {
    Msg(const char* t, std::source_location l = std::source_location::current()) : text(t ? t : ""), loc(l) {}
    Msg(std::string_view t, std::source_location l = std::source_location::current()) : text(t), loc(l) {}
    Msg(const std::string& t, std::source_location l = std::source_location::current()) : text(t), loc(l) {}
    std::string_view text;
    std::source_location loc;
};

// What a log call can add to its record.
struct LogOptions {
    std::exception_ptr exc_info;
    bool stack_info = false;    // capture the call stack as text
    Extra extra;
    std::string pathname;
    int lineno = 0;
    std::string func;
};

class Logger {
public:
    Logger(std::string name, Logger* parent);
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    const std::string& name() const { return name_; }
    Logger* parent() const { return parent_.load(std::memory_order_acquire); }
    int level() const { return level_.load(std::memory_order_relaxed); }
    void setLevel(int level) { level_.store(level, std::memory_order_relaxed); }
    int getEffectiveLevel() const;
    bool isEnabledFor(int level) const { return level >= getEffectiveLevel(); }
    bool propagate() const { return propagate_.load(std::memory_order_relaxed); }
    void setPropagate(bool p) { propagate_.store(p, std::memory_order_relaxed); }

    void addHandler(HandlerPtr handler);
    void removeHandler(const HandlerPtr& handler);
    void removeHandler(const Handler* handler);
    std::vector<HandlerPtr> handlers() const;

    // Makes one record through the factory and hands it to the handlers of
    // this logger and, while propagation allows, of its ancestors.
    void log(int level, std::string_view msg, std::vector<Value> args = {}, LogOptions options = {});

    template <typename... A>
    void debug(Msg msg, A&&... args) { logv(DEBUG, msg, std::forward<A>(args)...); }
    template <typename... A>
    void info(Msg msg, A&&... args) { logv(INFO, msg, std::forward<A>(args)...); }
    template <typename... A>
    void warning(Msg msg, A&&... args) { logv(WARNING, msg, std::forward<A>(args)...); }
    template <typename... A>
    void error(Msg msg, A&&... args) { logv(ERROR, msg, std::forward<A>(args)...); }
    template <typename... A>
    void critical(Msg msg, A&&... args) { logv(CRITICAL, msg, std::forward<A>(args)...); }
    // ERROR with the exception being handled attached.
    template <typename... A>
    void exception(Msg msg, A&&... args) {
        if (!isEnabledFor(ERROR)) return;
        LogOptions o = optionsAt(msg);
        o.exc_info = std::current_exception();
        log(ERROR, msg.text, {value(std::forward<A>(args))...}, std::move(o));
    }

    // Hands an existing record to the handlers.
    void handle(LogRecord& record);

private:
    template <typename... A>
    void logv(int level, const Msg& msg, A&&... args) {
        if (!isEnabledFor(level)) return;
        log(level, msg.text, {value(std::forward<A>(args))...}, optionsAt(msg));
    }
    static LogOptions optionsAt(const Msg& msg) {
        LogOptions o;
        o.pathname = msg.loc.file_name();
        o.lineno = static_cast<int>(msg.loc.line());
        o.func = msg.loc.function_name();
        return o;
    }

    friend Logger& getLogger(std::string_view);
    friend void lock_for_fork();
    friend void unlock_after_fork();
    friend void reinit_after_fork();
    std::string name_;
    std::atomic<Logger*> parent_;
    std::atomic<int> level_{NOTSET};
    std::atomic<bool> propagate_{true};
    mutable std::mutex handlers_mutex_;
    std::shared_ptr<const std::vector<HandlerPtr>> handlers_;
};

// The one logger of a dot-separated name; "" or "root" is the root logger,
// whose level starts at WARNING.
Logger& getLogger(std::string_view name = "");

// Fork support: takes the registry lock, every live handler's lock and the
// facility's inner locks in the calling thread, backing off and retrying
// while another thread holds one, so it never deadlocks against a logging
// thread. After fork(), `unlock_after_fork` gives them back in the parent;
// `reinit_after_fork` makes them usable in the child (unlocking there is not
// enough: a re-entrant lock still names the parent's thread as its owner).
void lock_for_fork();
void unlock_after_fork();
void reinit_after_fork();

// The name of the module a source path belongs to: its file name without
// the extension.
std::string moduleFromPath(std::string_view path);

}  // namespace facility::logging
