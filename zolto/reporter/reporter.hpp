// Stand-in for the framework's reporter package zolto.reporter: the run's
// reporter serves its section records and its test-suite view on the Unix
// socket "reporter.sock" of the run-info directory. The job side
// (`ReportServer`) and the viewer side (`ReportClient`, `Explorer`) both use
// the one wire protocol below, so it is written down only here.
//
// Wire protocol: UTF-8 JSON, one object per line ('\n'-terminated), each
// line at most `MAX_LINE` bytes but the test-suite answer, which holds the
// whole suite in one line (at most `MAX_TESTSUITE` bytes). A connection
// carries one request line:
//   {"op": "subscribe"}  the server sends every section record of the run so
//                        far, then each new one, in order, one per line; the
//                        record with "event": "stop_testsuite" is the last,
//                        after which the server closes the connection.
//   {"op": "testsuite"}  the server answers one line, the test-suite view
//                        {"sections": [...]}, and closes.
// Anything else: the server closes without answering. Both sides accept
// only a peer of their own user, or root (the socket's credentials).
//
// Threading: ReportClient, fetch_testsuite and ReportServer run on the one
// event loop of their executor; Explorer is the same fetch as a blocking
// call, for a thread of its own (never the shared worker pool: a job that
// never answers would hold a worker until its timeout).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "zolto/log/commands/viewcore/value.hpp"

namespace zolto::reporter {

using zolto::log::commands::viewcore::Value;

inline constexpr const char* LOGGER_NAME = "zolto.reporter";
inline constexpr std::size_t MAX_LINE = 1 << 20;
// A suite's sections take some tens to hundreds of bytes each: 40,000 of
// them pass MAX_LINE. The answer comes from the job's own socket, so the
// bound only keeps a viewer's reply within its outbound queue (16 MiB by
// default, socketio.max_queued_bytes): an answer read whole and then passed
// on is refused with a reason rather than costing the viewer its session.
// That still holds hundreds of thousands of sections.
inline constexpr std::size_t MAX_TESTSUITE = std::size_t{15} << 20;
inline constexpr const char* END_EVENT = "stop_testsuite";

// True when the peer of the connected Unix socket `fd` runs as this
// process's user or as root.
bool peer_allowed(int fd);

struct ClientOptions {
    // A socket not listening yet (the job still starting) is tried again.
    int connect_tries = 20;
    std::chrono::milliseconds connect_wait{100};
    std::size_t max_line = MAX_LINE;  // a section record
    std::size_t max_testsuite = MAX_TESTSUITE;  // the test-suite answer
    // A test-suite request (connecting, asking, the answer) that is not done
    // by then fails: a job stopped with SIGSTOP accepts and never answers.
    std::chrono::milliseconds request_timeout{10000};
};

// The viewer's client of one run's reporter.
class ReportClient {
public:
    using Callback = std::function<boost::asio::awaitable<void>(Value record)>;

    ReportClient(boost::asio::any_io_executor executor, std::string socketpath, ClientOptions options = {});
    ~ReportClient();
    ReportClient(const ReportClient&) = delete;
    ReportClient& operator=(const ReportClient&) = delete;

    // Connects (blocking, with the tries above) and checks the peer; throws
    // when the socket never answers or its peer is refused.
    void connect();
    // Asks for the section records and hands each to `callback`, in order,
    // awaiting it. A line that is no JSON object, or a record the callback
    // fails on, is logged at error level and skipped. Returns when the feed
    // ends (the reporter closed, or a line over the cap); true
    // when the end-of-suite record came through.
    boost::asio::awaitable<bool> subscribe(Callback callback);
    // Ends the connection (a subscription under way then throws
    // operation_aborted); calling it again does nothing.
    void close();
    // Set while the connection is open.
    bool connected() const;

    bool subscribed = false;
    const std::string socketpath;
    const ClientOptions options;

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

// The run's test-suite view, fetched over a connection of its own to
// `socketpath` on the awaiting coroutine's loop, within
// `options.request_timeout` (else it throws). An answer longer than
// `options.max_testsuite` is logged at error level and throws, naming the
// bound. A socket that refuses the connection (gone once the job has
// ended) throws FileError / FileNotFoundError naming `socketpath`. The
// answer is parsed on the worker pool. Cancelling the awaiting task (its
// viewer gone, the server stopping) ends the request at once.
boost::asio::awaitable<Value> fetch_testsuite(std::string socketpath, ClientOptions options);

// The same fetch, blocking, over the client's socket.
class Explorer {
public:
    explicit Explorer(const ReportClient& client);
    // The same from the client's socket path alone, for a fetch that may
    // outlive the client.
    explicit Explorer(const std::string& socketpath, std::size_t max_testsuite = MAX_TESTSUITE);
    Explorer(const std::string& socketpath, const ClientOptions& options);
    Value view;
};

// The job side: serves "reporter.sock" for one run.
class ReportServer {
public:
    ReportServer(boost::asio::any_io_executor executor, std::string socketpath, Value testsuite);
    ~ReportServer();  // removes the socket file
    ReportServer(const ReportServer&) = delete;
    ReportServer& operator=(const ReportServer&) = delete;

    // Sends the record to every subscriber (and to later ones); the
    // end-of-suite record ends the feed.
    void publish(Value record);
    std::size_t subscriber_count() const;

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace zolto::reporter
