// The viewer's results routes: the archive index's pages, a run's results
// document, its sections with their log pages and device executions, and
// its files, all as JSON. It stands in for the outside `server` module's
// LogViewerServer: it builds on the HTTP layer (`::server`) and the archive
// index; the live view and the single-run server build on it.
//
// `add_routes` registers the seven routes on a Router (tests call the
// router without sockets); `attach` registers them on an HttpServer's
// router and makes this server's error answers that server's. The
// results-list route calls the virtual `results_list`, so a derived server
// overrides that answer. Runs on the server's one event loop thread, like
// the archive index it reads; it must outlive the router it is added to.
//
// A run's document is answered whatever its size, in one of two ways
// (Archive::document): a whole text, written once per parse on the worker
// pool and kept in memory, shared by every answer that sends it; or, for a
// text that does not fit whole beside its run within the parse memory
// bound, a file written once (the run's cache with a result store, else a
// file of the server's own) and sent by the kernel from its descriptor
// with its length, so a reader holds nothing else. Each connection takes
// it as fast as it reads. Only when no file can be written (a full disk)
// is the parsed run written to the client as it goes, slices made on the
// worker pool one at a time, the run held until the answer ends.
// A section's log asked for without a page answers its first page
// (ViewerOptions); a page or a file over the answer cap fails with 400
// naming offset and limit; a file is paged with offset and limit (a LogPage
// like a section's). A section or file page whose bytes are in memory and
// small is read and written on the loop (the section's record written once
// and kept); every other answer is read and serialised on the worker pool,
// so a big one holds up no other client.
//
// Answers: 200 with the JSON value; every failure as {"detail": text} with
// the status that error_status() gives it (405 for methods other than GET
// and HEAD); an archive no parser accepts answers its document route with
// the index's "errored" entry.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/fields.hpp>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

#include "server/http_server.hpp"
#include "server/router.hpp"

namespace zolto::log::commands::archiveindex {
class ArchiveManager;
}

// From here on `server` names this module; the HTTP layer is `::server`.
namespace zolto::log::commands::server {

namespace http = ::server::http;
using ::server::HttpServer;
using ::server::Params;
using ::server::Request;
using ::server::Response;
using ::server::Router;

struct ViewerOptions {
    // Largest page the results list parses at once; a larger `limit` is cut to it.
    std::int64_t max_page_limit = 100;
    // The page a section's log answers when none is asked for: bytes, or
    // lines with lines=1.
    std::int64_t default_page_bytes = 1024 * 1024;
    std::int64_t default_page_lines = 10000;
    // Largest log or file content one answer holds; past it the request
    // fails naming the paging parameters (offset, limit).
    std::int64_t max_answer_bytes = 16 * 1024 * 1024;
};

// The one table from error kind to HTTP status, with the detail text:
// NotFoundError, FileNotFoundError, ParseError 404; ParseMemoryError (the
// server's parse memory bound, no fault of the request), UnavailableError
// (no working directory to be had) and a full disk 503; ValueError,
// TypeError, a folder that is a file or a file name that is a folder 400;
// the HTTP layer's own answers (404, 405, 400) as they are; anything else
// 500.
// A file failure names the file by its last component, or, under
// `run_dir` (the working directory of the run the request is about), by
// its path inside the run ("." for the directory itself).
struct ErrorAnswer {
    http::status status;
    std::string detail;
};
ErrorAnswer error_status(std::exception_ptr failure, const std::string& run_dir = {});
// The text with every absolute path cut to its last component: answers
// never show where the server keeps its files.
std::string scrub_paths(std::string_view text);

class LogViewerServer {
public:
    LogViewerServer(zolto::log::commands::archiveindex::ArchiveManager& archives, ViewerOptions options = {});
    virtual ~LogViewerServer();
    LogViewerServer(const LogViewerServer&) = delete;
    LogViewerServer& operator=(const LogViewerServer&) = delete;

    // GET /results?offset=&limit=: {count, results}.
    virtual boost::asio::awaitable<Response> results_list(const Request& req);

    // Registers the routes, and this server's error answers, on `router`.
    void add_routes(Router& router);
    // add_routes on the server's router.
    void attach(HttpServer& http);

    // A JSON answer with _default_header; a shared text is sent without a copy.
    Response json_response(const Request& req, http::status status, ::server::ResponseText body) const;
    // The JSON error answer to a failure (the router's error responder);
    // for a request about a run (/results/<id>/...), its file failures
    // name paths inside the run.
    Response error_response(const Request& req, std::exception_ptr failure) const;

    zolto::log::commands::archiveindex::ArchiveManager& archives;
    // Headers of every JSON answer.
    http::fields _default_header;
    ViewerOptions options;
};

}  // namespace zolto::log::commands::server
