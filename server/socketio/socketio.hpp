// Socket.IO v5 server over Engine.IO v4 (long-polling, WebSocket and the
// upgrade between them), attached to the viewer's HttpServer under /socket.io/.
// The live view registers per-namespace handlers, emits to one client or to a
// whole namespace and disconnects clients. Everything, handlers included, runs
// on the executor given to the constructor (the one-thread event loop); the
// API is not thread-safe and is called from that thread only.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace server {
class HttpServer;
}

namespace server::socketio {

// Loggers of the layer: the Socket.IO side (namespaces, handlers) and its
// Engine.IO transport (sessions, heartbeats, transports).
inline constexpr const char* LOGGER_NAME = "server.socketio";
inline constexpr const char* TRANSPORT_LOGGER_NAME = "server.socketio.engineio";

struct Options {
    std::chrono::milliseconds ping_interval{25000};
    std::chrono::milliseconds ping_timeout{20000};
    std::chrono::milliseconds upgrade_timeout{10000};
    // Longest wait for a WebSocket client's answer to the server's close
    // frame: a client that never answers holds a stop up no longer.
    std::chrono::milliseconds close_timeout{1000};
    // A session that has joined no namespace this long after its handshake
    // is closed, and at most max_unjoined_per_address such sessions of one
    // remote address exist at once (more handshakes get 503): a flood of
    // handshakes fills neither the session table nor it for long.
    std::chrono::milliseconds connect_timeout{5000};
    std::size_t max_unjoined_per_address = 100;
    std::size_t max_payload = 1000000;                  // polling body and WebSocket frame
    std::size_t max_sessions = 10000;
    // Outbound bytes a client may have waiting or being written, a hard
    // bound: a packet that would pass it disconnects the client instead.
    // A polling answer carries at most max_payload bytes (or one packet).
    std::size_t max_queued_bytes = 16 * 1024 * 1024;
    // `send` returns once the client's queue holds at most this many bytes,
    // that is once what was queued before has been taken by the transport.
    std::size_t send_watermark = 0;
    // Event handlers one client may have running at once; a later event
    // goes to the namespace's overflow handler, or is dropped (and logged)
    // when there is none, until one ends.
    std::size_t max_tasks_per_client = 64;
    std::string path = "/socket.io/";
};

struct TaskState;

// Handle of one running handler task: ends that task alone. Copyable; a
// handle of a task that has ended does nothing.
class TaskHandle {
public:
    TaskHandle() = default;
    // Cancels the task (terminal cancellation), posted so a task may end
    // itself. Its awaits then throw operation_aborted.
    void cancel() const;
    bool running() const { return !state_.expired(); }

private:
    friend struct TaskStateAccess;
    std::weak_ptr<TaskState> state_;
};

// One incoming event.
struct Event {
    std::string sid;                    // the client's namespace session id
    std::string nsp;
    std::string name;
    boost::json::array args;            // the arguments after the event name
    std::optional<std::uint64_t> ack_id;
    TaskHandle task;                    // the task the handler runs in

    // The first argument, or null.
    const boost::json::value& data() const;
};

// Error message to refuse a CONNECT with, or nullopt to accept it.
using Authorizer = std::function<std::optional<std::string>(const boost::json::value& auth)>;
// Run as a task after the CONNECT reply went out, so its emits follow it.
using ConnectHandler = std::function<boost::asio::awaitable<void>(std::string sid, boost::json::value auth)>;
// Run when a client leaves a namespace, whatever the cause; its tasks are cancelled.
using DisconnectHandler = std::function<void(const std::string& sid, std::string_view reason)>;
// Each event runs in a task of its own, cancelled when its client disconnects.
using EventHandler = std::function<boost::asio::awaitable<void>(Event event)>;
// Run at once, in no task, for an event whose client has max_tasks_per_client
// handlers running: it may answer (emit_text_to) or act, but not wait.
using OverflowHandler = std::function<void(Event event)>;

class Server {
public:
    Server(boost::asio::any_io_executor executor, Options options = {});
    ~Server();  // closes every session
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Serves the Socket.IO endpoint of `http`, under its origin policy
    // (HttpOptions::allowed_origins, see server::origin_allowed).
    void attach(HttpServer& http);

    // Registering anything for a namespace makes it exist; "/" exists only when registered too.
    void add_namespace(const std::string& nsp);
    void on(const std::string& nsp, const std::string& event, EventHandler handler);
    void on_connect(const std::string& nsp, ConnectHandler handler);
    void on_disconnect(const std::string& nsp, DisconnectHandler handler);
    void on_overflow(const std::string& nsp, OverflowHandler handler);
    void set_authorizer(const std::string& nsp, Authorizer authorizer);

    // Queue an event for one client (by its namespace sid); false when it is not connected.
    bool emit_to(std::string_view sid, std::string_view event, const boost::json::value& data);
    // The same with the data already serialised as JSON text (it must be valid JSON).
    bool emit_text_to(std::string_view sid, std::string_view event, std::string_view json_text);
    // Queues an event for one client, then waits until the client's queue is
    // down to `send_watermark`: a producer that awaits each send never runs
    // ahead of a slow client. False when the client is not (or no longer)
    // connected. Cancelling the awaiting task throws operation_aborted.
    boost::asio::awaitable<bool> send(std::string sid, std::string event, std::string json_text);
    // Queue an event for every client of a namespace, serialised once; returns the number of clients.
    std::size_t broadcast(std::string_view nsp, std::string_view event, const boost::json::value& data);
    std::size_t broadcast_text(std::string_view nsp, std::string_view event, std::string_view json_text);
    // Answers an event that asked for an acknowledgement; false when it did not or the client left.
    bool ack(const Event& event, const boost::json::array& args);
    // Leaves the client's namespace (the client gets a DISCONNECT) and closes its
    // connection when it was its last namespace. False when it is not connected.
    bool disconnect(std::string_view sid);

    // Gracefully closes every session.
    void close_all();

    std::size_t session_count() const;             // Engine.IO sessions
    std::size_t client_count(std::string_view nsp) const;

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace server::socketio
