// The viewer's results routes: the archive index's pages, a run's results
// document, its sections with their log pages and device executions, and
// its files, all as JSON.
//
// `handle` is a plain coroutine from request to response (tests call it
// without sockets); `attach` mounts it on an HttpServer under "/results".
// Runs on the server's one event loop thread, like the archive index it
// reads; it must outlive the HttpServer it is attached to.
//
// Answers: 200 with the JSON value; 404 for an unknown result, section,
// execution or file; 400 for paging that is no integer or a name that
// leaves the run's directory; 405 for methods other than GET and HEAD;
// 500 for anything else. Every error carries {"detail": text}.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/fields.hpp>
#include <cstdint>
#include <string>
#include <vector>

#include "server/http_server.hpp"
#include "server/router.hpp"

namespace zolto::log::commands::archiveindex {
class ArchiveManager;
}

namespace server {

struct ViewerOptions {
    // Largest page the results list parses at once; a larger `limit` is cut to it.
    std::int64_t max_page_limit = 100;
    // Origins (e.g. "http://localhost:3000") whose pages may read the
    // answers; each is echoed in Access-Control-Allow-Origin. None by default.
    std::vector<std::string> allowed_origins;
};

class LogViewerServer {
public:
    LogViewerServer(zolto::log::commands::archiveindex::ArchiveManager& archives, ViewerOptions options = {});
    virtual ~LogViewerServer();
    LogViewerServer(const LogViewerServer&) = delete;
    LogViewerServer& operator=(const LogViewerServer&) = delete;

    // The answer to one request whose path starts with "/results".
    boost::asio::awaitable<Response> handle(const Request& req);

    // GET /results?offset=&limit=: {count, results}.
    virtual boost::asio::awaitable<Response> results_list(const Request& req);

    // Serves handle() for every request under "/results" of `http`.
    void attach(HttpServer& http);

    zolto::log::commands::archiveindex::ArchiveManager& archives;
    // Headers of every JSON answer.
    http::fields _default_header;
    ViewerOptions options;

private:
    boost::asio::awaitable<bool> serve(Connection& conn, RequestParser& parser);
};

}  // namespace server
