/*
 * Serves the results routes as JSON. `handle` parses the request target into path segments and a
 * first-value query map, then dispatches on the segment count and names to the results list, a
 * run's results document, `section_route` or `files_route`. Every helper refuses a request by
 * throwing `HttpError` rather than returning, and `handle` turns that into its status with a
 * {"detail"} body, and any other std::exception into 500. `json_response` adds the default headers
 * and echoes an allowed Origin; `serve` reads the body, awaits `handle`, writes the answer and
 * shuts the socket unless it is kept alive.
 */
#include "server/viewer/logviewer.hpp"

#include <boost/beast/http/field.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <algorithm>
#include <charconv>
#include <map>
#include <optional>

#include "facility/logging/logging.hpp"
#include "zolto/log/commands/archive/archive.hpp"
#include "zolto/log/commands/archiveindex/archiveindex.hpp"
#include "zolto/log/commands/common/errors.hpp"
#include "zolto/log/commands/common/json.hpp"

namespace server {

namespace asio = boost::asio;
namespace cmd = zolto::log::commands;
using cmd::List;
using cmd::Map;
using cmd::Value;

namespace {

facility::logging::Logger& logger() { return facility::logging::getLogger("zolto.logviewer"); }

// An answer decided by the route: its status and detail text.
struct HttpError {
    http::status status;
    std::string detail;
};

// Marked noreturn so callers such as `lines_param` may end on it without a return value; `handle`
// catches the thrown value.
[[noreturn]] void fail(http::status status, std::string detail) { throw HttpError{status, std::move(detail)}; }

struct Target {
    std::vector<std::string> segments;
    // The transparent comparator lets `get` look up a string_view key without building a string;
    // emplace ignores later duplicates, so ?limit=5&limit=9 keeps 5.
    std::map<std::string, std::string, std::less<>> query;  // first value of each key

    std::optional<std::string> get(std::string_view key) const {
        auto it = query.find(key);
        if (it == query.end()) return std::nullopt;
        return it->second;
    }
};

// For example "/results/R1/sections/3?lines=1" gives segments results, R1, sections, 3 and query
// {lines: "1"}; a target Boost.URL refuses becomes 400.
Target parse_target(std::string_view target) {
    auto parsed = boost::urls::parse_origin_form(target);
    if (!parsed) fail(http::status::bad_request, "Malformed request target");
    Target t;
    for (auto segment : parsed->segments()) t.segments.emplace_back(segment);
    for (auto param : parsed->params()) t.query.emplace(std::string(param.key), std::string(param.value));
    return t;
}

// The whole text must parse: "12" gives 12 and "-5" gives -5, while "12x", "+5", "" or a value
// beyond int64 such as "99999999999999999999" each give 400.
std::optional<std::int64_t> int_param(const Target& t, std::string_view key) {
    auto text = t.get(key);
    if (!text) return std::nullopt;
    std::int64_t out = 0;
    const char* begin = text->data();
    const char* end = begin + text->size();
    auto [ptr, ec] = std::from_chars(begin, end, out);
    if (text->empty() || ec != std::errc{} || ptr != end)
        fail(http::status::bad_request, std::string(key) + " must be an integer");
    return out;
}

// Absent or "0" means false and "1" means true; any other text, "true" included, is 400.
bool lines_param(const Target& t) {
    auto text = t.get("lines");
    if (!text || *text == "0") return false;
    if (*text == "1") return true;
    fail(http::status::bad_request, "lines must be 0 or 1");
}

// Messages in a robot section's page when the viewer asks for no limit.
constexpr std::int64_t kRobotDefaultPage = 1000;

// Both paging values or neither, for line pages.
std::pair<std::optional<std::int64_t>, std::optional<std::int64_t>> line_paging(const Target& t) {
    // offset=10 alone is 400; with both absent, both nullopts go on to `read_log_lines` unchanged.
    auto offset = int_param(t, "offset");
    auto limit = int_param(t, "limit");
    if (offset.has_value() != limit.has_value())
        fail(http::status::bad_request, "offset and limit must be given together when lines=1");
    return {offset, limit};
}

// The name, checked to stay inside the archive's working directory.
void confine(const cmd::archive::Archive& archive, std::string_view name, std::string_view what) {
    // A refused name is 400, and its message names the parameter passed as `what`.
    if (!cmd::archive::confine_name(archive.dir(), name))
        fail(http::status::bad_request, std::string(what) + " must name a path inside the run's directory");
}

}  // namespace

LogViewerServer::LogViewerServer(cmd::archiveindex::ArchiveManager& archives_, ViewerOptions options_)
    : archives(archives_), options(std::move(options_)) {
    // `json_response` copies these fields into every answer, errors included.
    _default_header.set(http::field::content_type, "application/json");
}

LogViewerServer::~LogViewerServer() = default;

namespace {

// The Origin is echoed only when it equals an allowed entry exactly, and Vary: Origin is set
// because the answer then differs per origin; keep-alive follows the request.
Response json_response(const LogViewerServer& self, const Request& req, http::status status, const Value& body) {
    Response res{status, req.version()};
    for (const auto& field : self._default_header) res.set(field.name_string(), field.value());
    const auto origin = req[http::field::origin];
    if (!origin.empty()) {
        const auto& allowed = self.options.allowed_origins;
        if (std::find(allowed.begin(), allowed.end(), origin) != allowed.end()) {
            res.set(http::field::access_control_allow_origin, origin);
            res.set(http::field::vary, "Origin");
        }
    }
    res.keep_alive(req.keep_alive());
    res.body() = cmd::to_json(body);
    res.prepare_payload();
    return res;
}

Response error_response(const LogViewerServer& self, const Request& req, http::status status, std::string detail) {
    return json_response(self, req, status, Map{{"detail", std::move(detail)}});
}

asio::awaitable<cmd::archive::Archive*> find_archive(LogViewerServer& self, std::string id) {
    // Awaited into a local: g++ 12 miscompiled the same co_await written
    // inside the if condition (the frame was freed twice).
    const bool exists = co_await self.archives.archive_exists(id);
    // A throw inside this coroutine propagates through each co_await up to `handle`'s catch, so an
    // unknown id becomes 404.
    if (!exists) fail(http::status::not_found, "Result " + id + " not found");
    cmd::archive::Archive* archive = co_await self.archives.get_archive(id);
    co_return archive;
}

// The archive's parser: the one it holds, else a fresh parse.
asio::awaitable<std::shared_ptr<cmd::parser::parsercore::BaseResultsParser>> find_parser(LogViewerServer& self,
                                                                                       std::string id) {
    // The id is checked first, so a missing run is 404 before any parse.
    cmd::archive::Archive* archive = co_await find_archive(self, id);
    auto parser = archive->shared_results();
    if (!parser) parser = co_await self.archives.get_results(id);
    co_return parser;
}

asio::awaitable<Value> section_route(LogViewerServer& self, Target t) {
    // Copies, not references: g++ 12 mishandles local references that
    // live across a suspension point.
    const std::string id = t.segments[1];
    const std::string section_id = t.segments[3];
    auto parser = co_await find_parser(self, id);
    // Looked up by the fourth segment; a null result is 404.
    auto section = parser->get_section(section_id);
    if (!section) fail(http::status::not_found, "Section " + section_id + " not found in " + id);

    // Four segments serve the section with a log page, five its executions, six one execution;
    // `handle` only routes counts 4 to 6 with "executions" as the fifth.
    if (t.segments.size() == 4) {
        const bool lines = lines_param(t);
        Value logs;
        try {
            if (lines) {
                auto [offset, limit] = line_paging(t);
                logs = co_await section->read_log_lines(offset, limit);
            } else {
                // A limit of 0 gives a robot section no messages: without a
                // limit asked for, its first page is served.
                const std::int64_t no_limit = section->robot ? kRobotDefaultPage : 0;
                // A robot section asked for no limit reads 1000 messages from offset 0; any
                // section gets offset 0 when none is given.
                logs = co_await section->read_logs(int_param(t, "offset").value_or(0),
                                                   int_param(t, "limit").value_or(no_limit));
            }
        } catch (const cmd::Error&) {
            // A section without a log file (nor robot messages) has no page.
            if (!section->logfile.empty()) throw;
        }
        co_return Map{{"section", Value(section->data)}, {"logs", std::move(logs)}};
    }
    if (t.segments.size() == 5) {
        // With no log file and an error, the answer is an empty list.
        Value all = List{};
        try {
            all = co_await section->all_executions();
        } catch (const cmd::Error&) {
            if (!section->logfile.empty()) throw;
        }
        co_return all;
    }
    const std::string execute_id = t.segments[5];
    auto execution = co_await section->get_execution(execute_id);
    if (!execution) fail(http::status::not_found, "Execution " + execute_id + " not found in section " + section_id);
    co_return co_await execution->read_logs();
}

asio::awaitable<Value> files_route(LogViewerServer& self, Target t) {
    // The second segment is the run id; `handle` only routes a third segment of "files" or "file".
    cmd::archive::Archive* archive = co_await find_archive(self, t.segments[1]);
    try {
        if (t.segments[2] == "files") {
            auto folder = t.get("folder");
            // An empty folder counts as absent, so ?folder= lists the same as no folder.
            if (folder && folder->empty()) folder.reset();
            if (folder) confine(*archive, *folder, "folder");
            co_return co_await archive->listdir(folder);
        }
        auto name = t.get("name");
        if (!name || name->empty()) fail(http::status::bad_request, "name is required");
        confine(*archive, *name, "name");
        // Without a name it is 400; lines=1 passes true, absent or 0 passes false.
        co_return co_await archive->read_file(*name, lines_param(t));
    } catch (const cmd::FileNotFoundError& e) {
        fail(http::status::not_found, e.what());
    } catch (const cmd::ValueError& e) {
        // The archive's own confinement refused the name.
        fail(http::status::bad_request, e.what());
    }
}

}  // namespace

asio::awaitable<Response> LogViewerServer::results_list(const Request& req) {
    const Target t = parse_target(req.target());
    // Defaults are offset 0 and limit 10; negative values are 400, and limit=500 under the default
    // max_page_limit of 100 is cut to 100.
    const std::int64_t offset = int_param(t, "offset").value_or(0);
    std::int64_t limit = int_param(t, "limit").value_or(10);
    if (offset < 0) fail(http::status::bad_request, "offset must not be negative");
    if (limit < 0) fail(http::status::bad_request, "limit must not be negative");
    limit = std::min(limit, options.max_page_limit);
    Value page = co_await archives.get_archives(Value{}, offset, limit);
    co_return json_response(*this, req, http::status::ok, page);
}

asio::awaitable<Response> LogViewerServer::handle(const Request& req) {
    // HEAD takes the GET path and has its body cleared at the end, after `prepare_payload` set
    // Content-Length, so it reports the GET body's length.
    const bool head = req.method() == http::verb::head;
    Response res;
    try {
        if (req.method() != http::verb::get && !head) fail(http::status::method_not_allowed, "Method Not Allowed");
        const Target t = parse_target(req.target());
        const std::vector<std::string> s = t.segments;  // a copy, see section_route
        const std::size_t n = s.size();
        // The path "/" has no segments and is 404, like any first segment other than "results".
        if (n == 0 || s[0] != "results") fail(http::status::not_found, "Not Found");
        if (n == 1) {
            res = co_await results_list(req);
        } else {
            Value body;
            if (n == 2) {
                // Two segments serve the run's results document, parsed through the archive index.
                const bool exists = co_await archives.archive_exists(s[1]);
                if (!exists) fail(http::status::not_found, "Result " + s[1] + " not found");
                auto parser = co_await archives.get_results(s[1]);
                body = parser->results();
            } else if (n >= 4 && n <= 6 && s[2] == "sections" && (n == 4 || s[4] == "executions")) {
                body = co_await section_route(*this, t);
            } else if (n == 3 && (s[2] == "files" || s[2] == "file")) {
                body = co_await files_route(*this, t);
            } else {
                fail(http::status::not_found, "Not Found");
            }
            res = json_response(*this, req, http::status::ok, body);
        }
    } catch (const HttpError& e) {
        // `HttpError` does not derive from std::exception, so only this clause takes it, with the
        // status the route chose.
        res = error_response(*this, req, e.status, e.detail);
    } catch (const std::exception& e) {
        // Unexpected failures are logged with the target, and what() becomes the 500 detail.
        logger().error("%s failed: %s", std::string(req.target()), std::string(e.what()));
        res = error_response(*this, req, http::status::internal_server_error, e.what());
    }
    // Every 405 answer names the allowed methods.
    if (res.result() == http::status::method_not_allowed) res.set(http::field::allow, "GET, HEAD");
    if (head) res.body().clear();
    co_return res;
}

void LogViewerServer::attach(HttpServer& http) {
    // The lambda keeps `this`, so the server has to outlive `http`.
    http.mount("/results", [this](Connection& conn, RequestParser& parser) { return serve(conn, parser); });
}

asio::awaitable<bool> LogViewerServer::serve(Connection& conn, RequestParser& parser) {
    // Awaited into locals: g++ 12 miscompiles some co_await expressions
    // written inside an if condition.
    const bool read = co_await read_body(conn, parser, conn.options.body_limit);
    // When the body is not read, no answer is written here.
    if (!read) co_return false;
    Response res = co_await handle(parser.get());
    const bool keep = res.keep_alive();
    const bool written = co_await write_response(conn, res);
    // True keeps the connection for its next request; otherwise the send side is shut and the
    // stream closed, and the error code is ignored as the peer may already be gone.
    if (written && keep) co_return true;
    boost::beast::error_code ec;
    conn.stream.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ec);
    conn.stream.close();
    co_return false;
}

}  // namespace server
