// The VarnoLog record, line formats and managed handlers of the logging half.
//
// Loading this library (its static initialisation) makes the managed pair
// `managed_handlers()` (tasklog, then screen), installs `VarnoLogRecord` as
// the process's record factory and registers `closeManagedHandlers` to run
// at exit. It attaches no handler to any logger: callers do that.
//
// Threading: records are made on any thread; the sequence counter is atomic.
// A handler's re-entrant lock guards its file switches, appends and closes,
// and the facility holds it while a record is written.
//
// Forked child task logs: a `TaskLogHandler` with forked logs on gives each
// child started through the process facility's `start_child` a task log of
// its own (`forked`, run in the child) and, with consolidation, merges it back
// into the parent's file at the child's exit (`forked_finalizer`). Callers
// outside switch this on and off; the guard of `next_fork_logfile` names the
// next child's file for a block. A child that ends by exit() is merged as one
// whose callable returns. A child whose callable throws logs the error in its
// own task log; when the process facility's `wait_child` reaps a child that
// ended with a non-zero code or by a signal, or whose log was not merged, the
// parent logs that too, naming the child's file when it was not merged.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "facility/logging/logging.hpp"
#include "facility/process/stream.hpp"
#include "zolto/datastructures/attrdict.hpp"
#include "zolto/log/colour/colour.hpp"

namespace zolto::log::varno {

namespace logging = facility::logging;
namespace process = facility::process;
using logging::Value;

// ---------------------------------------------------------------- tags
// Insertion-ordered tag map whose text form is "%[k=v]...: " in key order,
// or empty when there are no tags.
class VarnoLogTags {
public:
    void set(std::string key, Value v);
    const Value* find(std::string_view key) const;
    bool erase(std::string_view key);
    void reserve(size_t n) { entries_.reserve(n); }
    size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    auto begin() const { return entries_.begin(); }
    auto end() const { return entries_.end(); }
    bool operator==(const VarnoLogTags&) const = default;

    void appendText(std::string& out) const;
    std::string text() const;
    VarnoLogTags copy() const { return *this; }

private:
    std::vector<std::pair<std::string, Value>> entries_;
};

// ---------------------------------------------------------------- names
// Level name to severity, in table order.
inline constexpr std::pair<std::string_view, int> VARNO_MSG_SEV_MAP[] = {
    {"EMERGENCY", 0}, {"ALERT", 1}, {"CRITICAL", 2}, {"ERROR", 3},
    {"WARNING", 4},   {"NOTICE", 5}, {"INFO", 6},    {"DEBUG", 7},
};

std::string appNameFor(std::string_view logger_name);
std::string msgNameFor(std::string_view logger_name, std::string_view levelname);
int severityFor(std::string_view levelname);

// Next number of the per-process-id counter (LOG_SEQUENCE_COUNTER), from 0.
std::int64_t nextSequenceNumber(int pid);

// ---------------------------------------------------------------- records
// The fields a VarnoLog line adds to the facility's record.
struct VarnoLogFields {
    std::int64_t seqnum = 0;
    std::string hostname;
    VarnoLogTags tags;
    std::string varno_appname;
    int varno_sev = 6;
    std::string varno_msgname;

    bool appendVarnoField(std::string_view key, std::string& out) const;
    std::optional<Value> varnoField(std::string_view key) const;
};

class VarnoLogRecordPart;

class VarnoLogRecord : public logging::LogRecord, public VarnoLogFields {
public:
    explicit VarnoLogRecord(const logging::RecordArgs& args);
    explicit VarnoLogRecord(logging::RecordArgs&& args);
    ~VarnoLogRecord() override;
    // The process-wide record factory.
    static logging::RecordPtr create(logging::RecordArgs&& args);

    // The record itself, or its parts in line order: made once, at the first
    // call that finds two or more lines in `message`, and kept from then on.
    std::vector<logging::LogRecord*> iterate();
    bool hasParts() const { return !parts_.empty(); }
    const std::vector<std::unique_ptr<VarnoLogRecordPart>>& parts() const { return parts_; }

    bool appendField(std::string_view key, std::string& out) const override;
    std::optional<Value> field(std::string_view key) const override;

private:
    std::vector<std::unique_ptr<VarnoLogRecordPart>> parts_;
};

// One line of a multi-line record, a complete record of its own.
class VarnoLogRecordPart : public logging::LogRecord, public VarnoLogFields {
public:
    VarnoLogRecordPart(const VarnoLogRecord& record, std::string message, int index, int total);
    bool appendField(std::string_view key, std::string& out) const override;
    std::optional<Value> field(std::string_view key) const override;
};

// ---------------------------------------------------------------- formatters
class VarnoLogFormatter : public logging::Formatter {
public:
    // The text of the second last rendered is kept per thread: records of
    // one second share it.
    std::string formatTime(const logging::LogRecord& record, const std::string& datefmt) const override;
    // Installs VarnoLogRecord as the record factory at every construction.
    explicit VarnoLogFormatter(std::string fmt = "%(message)s", std::string datefmt = "");
    // get_time of the record's creation time, as calendar fields.
    std::tm converter(double seconds) const override;
    // One line per part of the record, joined by line feeds.
    std::string format(logging::LogRecord& record) override;

private:
    std::uint64_t id_;
};

class ScreenFormatter : public VarnoLogFormatter {
public:
    static constexpr const char* MESSAGE_FORMAT = "%(asctime)s: %%%(varno_appname)s-%(varno_msgname)s: %(message)s";
    static constexpr const char* TIMESTAMP_FORMAT = "%Y-%m-%dT%H:%M:%S";
    ScreenFormatter() : VarnoLogFormatter(MESSAGE_FORMAT, TIMESTAMP_FORMAT) {}

protected:
    ScreenFormatter(std::string fmt, std::string datefmt) : VarnoLogFormatter(std::move(fmt), std::move(datefmt)) {}
};

class TaskLogFormatter : public ScreenFormatter {
public:
    static constexpr const char* MESSAGE_FORMAT =
        "%(seqnum)s: %(hostname)s: %(asctime)s: %%%(varno_appname)s-%(varno_sev)s-%(varno_msgname)s: "
        "%(tags)s%(message)s";
    TaskLogFormatter() : ScreenFormatter(MESSAGE_FORMAT, TIMESTAMP_FORMAT) {}

protected:
    TaskLogFormatter(std::string fmt, std::string datefmt) : ScreenFormatter(std::move(fmt), std::move(datefmt)) {}
};

class ColouredScreenFormatter : public colour::ColouredLogLevelFormatterT<ScreenFormatter> {
public:
    static constexpr const char* MESSAGE_FORMAT =
        "%(asctime)s: %%%(varno_appname)s-%(varno_msgname)s: %(coloured_message)s";
    ColouredScreenFormatter() : ColouredLogLevelFormatterT(MESSAGE_FORMAT, TIMESTAMP_FORMAT) {}
};

class ColouredTaskLogFormatter : public colour::ColouredLogLevelFormatterT<TaskLogFormatter> {
public:
    static constexpr const char* MESSAGE_FORMAT =
        "%(seqnum)s: %(hostname)s: %(asctime)s: %%%(varno_appname)s-%(varno_sev)s-%(varno_msgname)s: "
        "%(tags)s%(coloured_message)s";
    ColouredTaskLogFormatter() : ColouredLogLevelFormatterT(MESSAGE_FORMAT, TIMESTAMP_FORMAT) {}
};

// Truth of a value: None, false, 0, 0.0 and "" are false.
bool truthy(const Value& v);

// ---------------------------------------------------------------- handlers
class ScreenHandler : public logging::StreamHandler {
public:
    explicit ScreenHandler(process::StreamPtr stream = nullptr, Value coloured = true);

    // The stream set, else the standard output of this moment.
    process::StreamPtr stream() const override;
    // Sets the stream; null returns to following the standard output.
    void setStream(process::StreamPtr stream) override;
    const Value& coloured() const { return coloured_; }
    // Stores the value and installs a new coloured or plain formatter.
    void setColoured(Value coloured);
    // "< ScreenHandler - <stream name> >".
    std::string text() const;

private:
    Value coloured_;
};

class TaskLogHandler;

// The guard of `TaskLogHandler::next_fork_logfile`: while it lives, children
// started through the process facility take its name and consolidation.
// Its end restores the handler's name, flag and registration, also when the
// block ends by an error. It must not outlive its handler.
class NextForkLogfileGuard {
public:
    NextForkLogfileGuard(const NextForkLogfileGuard&) = delete;
    NextForkLogfileGuard& operator=(const NextForkLogfileGuard&) = delete;
    ~NextForkLogfileGuard();

private:
    friend class TaskLogHandler;
    NextForkLogfileGuard(TaskLogHandler& handler, std::optional<std::string> logfile, const Value& consolidate);
    TaskLogHandler& handler_;
    Value current_;
    bool registered_;
    std::uint64_t previous_block_start_;
};

class TaskLogHandler : public logging::StreamHandler {
public:
    // `logfile` none or empty writes to the null device. Throws the open's
    // error when the file cannot be opened.
    explicit TaskLogHandler(std::optional<std::string> logfile, std::string mode = "a",
                            std::optional<std::string> encoding = std::nullopt, Value coloured = false);

    std::string logfile;
    std::string logdir;
    std::vector<std::string> history;
    std::string mode;
    std::optional<std::string> encoding;
    std::string forked_log_pattern = "{parent}:pid-{pid}";
    std::optional<std::string> _on_fork_logfile;
    Value _consolidate_forked_logs = false;

    const Value& coloured() const { return coloured_; }
    void setColoured(Value coloured);

    // Switches to another file (relative names join `logdir`). The new file
    // is opened before the old one is closed: when the open fails, the call
    // throws and the handler keeps writing to its old file.
    void changeFile(const std::optional<std::string>& logfile);
    // Copies the file's content into the task log in chunks, then removes the
    // file unless `remove` is false.
    void concatenateLog(const std::string& logfile, bool remove = true);
    // Flushes and closes the task-log stream, then withdraws the handler.
    void close() override;
    // Opens `logfile` (the null device when empty) as mode and encoding say.
    process::StreamPtr _open() const;

    // Withdraws the handler's after-fork hook and child watcher, if any.
    ~TaskLogHandler() override;

    // ---- forked child task logs (children of the process facility's start_child)
    // Registers `forked` for this handler (once) and sets the consolidation flag.
    void enableForked(Value consolidate = false);
    // Removes this handler's after-fork hook; name and flag stay.
    void disableForked();
    // Whether an after-fork entry holds this very handler.
    bool forkRegistered() const;
    // For a block that starts children: `logfile` names the next child's task
    // log (none or empty: the pattern name); a true `consolidate` turns
    // consolidation on for the block, none or false keeps the handler's flag.
    // Further consolidated children of one named block each take the name
    // with ":pid-{pid}" appended, so no child's merge removes another's file.
    [[nodiscard]] NextForkLogfileGuard next_fork_logfile(std::optional<std::string> logfile,
                                                         const Value& consolidate = logging::None{});
    // next_fork_logfile(none, true).
    [[nodiscard]] NextForkLogfileGuard consolidate_next_forked_logfile();
    // The after-fork hook, run in the child: moves its task log to a file of
    // its own (never through a symbolic link) and, with consolidation, logs
    // the begin marker and registers `forked_finalizer`.
    static void forked(TaskLogHandler& instance);
    // The child's exit-time finalizer: end marker, close, append the child's
    // file to `parent_logfile`, tell the job runner when it is loaded, and
    // remove the child's file unless `remove` is false.
    void forked_finalizer(const std::string& parent_logfile, bool remove = true);

private:
    friend class NextForkLogfileGuard;
    process::StreamPtr openPath(const std::string& path, bool no_follow = false) const;
    void switchFile(const std::optional<std::string>& logfile, bool no_follow);
    // The path and directory a name given to changeFile resolves to.
    std::pair<std::string, std::string> resolve(const std::string& name) const;
    // The task-log name of the child with process id `pid` started now.
    std::string forkedChildName(const std::string& pid) const;
    // In the parent: notes a child just started / reaped.
    void childStarted(int pid);
    void childEnded(int pid, int code);
    struct ForkedChild {
        std::string path;
        bool consolidated;
    };
    // Children started with forked logs on and not yet reaped (handler lock).
    std::map<int, ForkedChild> forked_children_;
    bool watching_children_ = false;
    Value coloured_;
    // children_started() when the current next_fork_logfile block began;
    // the maximum outside a block.
    std::uint64_t fork_block_start_ = UINT64_MAX;
};

// ---------------------------------------------------------------- managed pair
using ManagedDict = zolto::datastructures::AttrDict<std::shared_ptr<logging::StreamHandler>>;

// A named entry of the managed pair, read and replaced through the mapping
// itself, so the mapping stays the handlers' one owner: what a caller puts
// under `tasklog` is what the exit hook closes. Reads as a pointer to `H`
// (null when the entry holds a handler of another kind).
template <typename H>
class ManagedEntry {
public:
    ManagedEntry(ManagedDict& dict, std::string key) : dict_(dict), key_(std::move(key)) { dict_[key_]; }
    ManagedEntry(const ManagedEntry&) = delete;
    ManagedEntry& operator=(const ManagedEntry&) = delete;

    std::shared_ptr<H> get() const { return std::dynamic_pointer_cast<H>(dict_.at(key_)); }
    H* operator->() const { return get().get(); }
    H& operator*() const { return *get(); }
    explicit operator bool() const { return get() != nullptr; }
    template <typename U>
        requires std::is_convertible_v<std::shared_ptr<H>, std::shared_ptr<U>>
    operator std::shared_ptr<U>() const {
        return get();
    }
    template <typename U>
    bool operator==(const std::shared_ptr<U>& other) const {
        return dict_.at(key_) == other;
    }
    ManagedEntry& operator=(std::shared_ptr<H> handler) {
        dict_[key_] = std::move(handler);
        return *this;
    }

private:
    ManagedDict& dict_;
    std::string key_;
};

struct ManagedHandlers : ManagedDict {
    ManagedHandlers();
    ManagedHandlers(const ManagedHandlers&) = delete;
    ManagedHandlers& operator=(const ManagedHandlers&) = delete;
    ManagedEntry<TaskLogHandler> tasklog;
    ManagedEntry<ScreenHandler> screen;
};

// The process's managed pair, made when the library is loaded.
ManagedHandlers& managed_handlers();

// Exit hook: closes each managed handler whose stream is neither the
// standard output nor the standard error; errors of a close are ignored.
void closeManagedHandlers();

}  // namespace zolto::log::varno
