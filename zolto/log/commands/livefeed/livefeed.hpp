// The live view: a Socket.IO server on the namespace "/liveview" through
// which browser viewers watch a job that is still running. Viewers send
// "liveview" commands; the live view answers each viewer alone: it follows
// task logs, other run files and section logs as they grow (one `tail`
// child per follow, RunInfoFileHandler), reads a finished section's log
// once, and stops follows on request.
//
// Callers: the viewer's program (and later the single-run results server)
// makes one for a run-info directory, attaches it to its HttpServer (the
// endpoint /socket.io/) and runs the event loop. Made without a run-info
// directory it sets up nothing: no Socket.IO server, handlers or follows.
//
// Threading: everything runs on the one event loop thread given as the
// executor; nothing is locked. A reply too big to write on the loop is
// written (and freed) on the worker pool, behind which the viewer's later
// replies wait their turn. Each incoming event runs in a task of its
// own; a follow command occupies its task until the follow ends. A viewer
// with its cap of running handlers (socketio.max_tasks_per_client) gets the
// error reply to any further command, but its stops and disconnect requests
// are done at once. A viewer that disconnects has its tasks cancelled, which
// ends its follows and their children; a follow's record goes when it ends.
// At the server's clean-up every follow ends.
//
// Reporter feed: at start-up the live view connects a ReportClient to the
// run's "reporter.sock", subscribes to its section records and broadcasts
// each to every viewer; a section stop ends that section's log follows
// with their final answer. At the suite's end it (with keep-alive) looks
// for the run's archive zip, hands it to the server's archive index, keeps
// the identifier as `res_uuid` and broadcasts "terminate"; then it closes
// the client. A feed that ends early also ends in "terminate" {}.
//
// Errors: a failing command becomes the "error" reply to that viewer; the
// replies' texts are fixed by the protocol and kept verbatim. The failure's
// description in it names no library source location, and run files
// relative to the run-info directory. Failures of the background feed are
// logged at error level.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <vector>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "server/socketio/socketio.hpp"
#include "zolto/log/commands/archive/runinfo.hpp"
#include "zolto/log/commands/viewcore/value.hpp"
#include "zolto/log/commands/parser/live/live.hpp"
#include "zolto/reporter/reporter.hpp"

namespace server {
class HttpServer;
}

namespace zolto::log::commands::livefeed {

using viewcore::List;
using viewcore::Value;

inline constexpr const char* LOGGER_NAME = "zolto.log.commands.livefeed";
inline constexpr const char* NAMESPACE = "/liveview";
// The file a "tasklog" or "readfile" command without `data` follows.
inline constexpr const char* DEFAULT_TASKLOG = "TaskLog.Task-1";

struct LiveOptions {
    // Follows one viewer may run at once, and follows (so `tail` children)
    // of all viewers together; past either the command gets the error reply.
    std::size_t max_follows_per_viewer = 16;
    std::size_t max_follows = 256;
    archive::FollowOptions follow;
    // The Socket.IO server's settings (origins allowed, caps, path).
    ::server::socketio::Options socketio;
    // The run end's search for the run's archive: tries, and the wait after a miss.
    int archive_tries = 90;
    std::chrono::milliseconds archive_wait{1000};
    // Between two file lists of a "files" command.
    std::chrono::milliseconds files_interval{10000};
    zolto::reporter::ClientOptions reporter;
};

// The run's archive zip below `runinfo_dir`'s parent's parent "archive",
// at any depth, named after the run-info directory (compared literally);
// none when there is none or the search fails.
std::optional<std::filesystem::path> find_run_archive(const std::filesystem::path& runinfo_dir);

// One follow's record: marked stopped by its viewer's "stop_tailing", by a
// second follow under the same keys, or by the reporter's section stop
// (which also leaves the stopping section in `data`).
struct FollowRecord {
    bool stop_tailing = false;
    std::optional<Value> data;
    bool replaced = false;  // a second follow under the same keys took its place
    // Ends the follow's current wait, so a stop takes effect at once. Set
    // while the follow runs.
    std::function<void()> wake;
};
using FollowRecordPtr = std::shared_ptr<FollowRecord>;
// Event name, then follow name (file name or section id text), then session id.
using TailingRecords = std::map<std::string, std::map<std::string, std::map<std::string, FollowRecordPtr>>, std::less<>>;

class LiveViewSIO {
public:
    LiveViewSIO(boost::asio::any_io_executor executor, std::optional<std::filesystem::path> runinfo_dir = std::nullopt,
                bool keep_alive = false, LiveOptions options = {});
    virtual ~LiveViewSIO();
    LiveViewSIO(const LiveViewSIO&) = delete;
    LiveViewSIO& operator=(const LiveViewSIO&) = delete;

    // Serves the Socket.IO endpoint on `http` and adds the start-up hook
    // `connect_and_subscribe` and the clean-up hooks `end_follows` and
    // `unsubscribe_and_disconnect` (nothing without a run-info directory).
    void attach(::server::HttpServer& http);

    // Start-up: connects the reporter client (failing start-up when it
    // cannot), then starts the feed and a test-suite fetch in the background.
    boost::asio::awaitable<void> connect_and_subscribe();
    // Clean-up: ends the subscription and closes the client.
    boost::asio::awaitable<void> unsubscribe_and_disconnect();
    // One reporter section record: broadcast, section stop, run end.
    boost::asio::awaitable<void> print_section(Value section);
    // The suite's sections, through a new test-suite view.
    boost::asio::awaitable<List> get_testsuite_impl();

    std::unique_ptr<zolto::reporter::ReportClient> reportclient;
    // The finished run's archive identifier, set once by the run end.
    std::optional<std::string> res_uuid;
    // The server's archive index: given the run's zip, its identifier.
    std::function<std::string(const std::filesystem::path&)> add_archive;
    // Clean-up: ends every follow, closes every viewer's session, and waits
    // (a short while at most) until the follows' tasks have ended.
    boost::asio::awaitable<void> end_follows();

    // Set only with a run-info directory.
    std::optional<std::filesystem::path> runinfo_dir;
    bool keep_alive = false;
    std::unique_ptr<archive::RunInfoFileHandler> runinfo_handler;
    std::unique_ptr<parser::live::SectionHandler> section_handler;
    TailingRecords tailing_records;
    std::unique_ptr<::server::socketio::Server> sio;

    // Commands, called by the dispatcher with the viewer's session id and
    // the whole command map.
    boost::asio::awaitable<void> liveview_tasklog(std::string sid, Value message);
    boost::asio::awaitable<void> liveview_section_log(std::string sid, Value message);
    // The file list and test suite come from the reporter feed; without it
    // they fail (the error reply). "files" sends the list every
    // files_interval while the reporter is connected, one loop per viewer.
    virtual boost::asio::awaitable<void> liveview_files(std::string sid, Value message);
    boost::asio::awaitable<void> liveview_readfile(std::string sid, Value message);
    virtual boost::asio::awaitable<void> liveview_get_testsuite(std::string sid, Value message);
    boost::asio::awaitable<void> liveview_stop_tailing(std::string sid, Value message);
    // The stop itself: marks the viewer's follow named by the message's data.
    void stop_tailing(const std::string& sid, const Value& message);

    // Registers a follow; a follow already under the same keys is stopped and ended.
    FollowRecordPtr _start_tailing(const std::string& sid, const std::string& name, const std::string& event_name);
    // The stopped record under the keys, removed; null when there is none.
    FollowRecordPtr _check_stop(const std::string& sid, const std::string& name, const std::string& event_name);

    // Marks every follow of the section's log stopped with `parsed` as its
    // data (the reporter's section stop); the id is compared in its text form.
    // The stop is kept: a later request to follow that section gets the
    // stopped section's log instead, until the feed reports it started again.
    void stop_section_follows(const Value& parsed);
    // Ends every follow at once (orderly shutdown).
    void stop_all();
    std::size_t follow_count() const;

    // The dispatcher of the event "liveview". A message that is no map gets
    // the reply of a failed command, as any failure of a command does.
    boost::asio::awaitable<void> liveview(std::string sid, Value message);
    boost::asio::awaitable<void> disconnect_request(std::string sid);
    boost::asio::awaitable<void> connect(std::string sid);
    // Ends the viewer's follows and drops its records.
    void disconnect(const std::string& sid);
    // An event of a viewer that has its cap of running handlers
    // (socketio.max_tasks_per_client): a stop or a disconnect request is
    // done at once, any other command gets the error reply.
    void over_cap(::server::socketio::Event event);

    struct Counts;  // follows running, in all and per viewer

protected:
    // Sends an event to every viewer of the namespace.
    virtual boost::asio::awaitable<void> broadcast(const std::string& event, const Value& data);
    // Sends one "liveview" message to one viewer and returns once it is on
    // its way (a slow viewer slows its follows down). A big message (a
    // whole suite, a long page) is written, and freed, on the worker pool;
    // the viewer's replies still leave in the order they were made.
    virtual boost::asio::awaitable<void> reply(const std::string& sid, Value message);

private:
    // One follow command from registration to end: tail start, chunks.
    // Returns the record when a stop ended it, else null.
    boost::asio::awaitable<FollowRecordPtr> follow(const std::string& sid, const std::string& event_name,
                                                   const std::string& follow_name, const Value& file_name,
                                                   std::int64_t start_bytes, std::function<Value(std::string)> message);
    boost::asio::awaitable<void> on_event(::server::socketio::Event event);
    boost::asio::awaitable<void> run_feed();
    boost::asio::awaitable<void> startup_fetch();
    boost::asio::awaitable<void> run_end();
    void start_task(std::string name, boost::asio::awaitable<void> task);
    void end_files_loops();

    boost::asio::any_io_executor executor_;
    LiveOptions options_;
    std::shared_ptr<Counts> counts_;
    ::server::HttpServer* http_ = nullptr;
    bool run_ended_ = false;
    // The section stops the feed has seen, by section id text.
    std::map<std::string, Value, std::less<>> stopped_sections_;
    // The running "files" loop of each viewer: a second command of the
    // viewer ends the first; all end at the run end.
    struct FilesLoop;
    using FilesLoops = std::map<std::string, std::shared_ptr<FilesLoop>, std::less<>>;
    // Shared with the loops' tasks, which may be destroyed after the live view.
    std::shared_ptr<FilesLoops> files_loops_ = std::make_shared<FilesLoops>();
    // The latest reply of each viewer that has one under way: the next
    // reply to that viewer is queued only after it. Shared with the
    // replies' tasks, which may be destroyed after the live view.
    struct ReplyTurn;
    using ReplyTurns = std::map<std::string, std::shared_ptr<ReplyTurn>, std::less<>>;
    std::shared_ptr<ReplyTurns> reply_turns_ = std::make_shared<ReplyTurns>();
};

}  // namespace zolto::log::commands::livefeed
