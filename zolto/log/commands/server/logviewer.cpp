#include "zolto/log/commands/server/logviewer.hpp"

#include <boost/beast/http/field.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <utility>

#include "facility/logging/logging.hpp"
#include "zolto/log/commands/archive/archive.hpp"
#include "zolto/log/commands/archive/zipextract.hpp"
#include "zolto/log/commands/archiveindex/archiveindex.hpp"
#include "zolto/log/commands/viewcore/async.hpp"
#include "zolto/log/commands/viewcore/errors.hpp"
#include "zolto/log/commands/viewcore/json.hpp"
#include "zolto/log/commands/viewcore/logread.hpp"
#include "zolto/log/commands/viewcore/parsememory.hpp"

namespace zolto::log::commands::server {

using viewcore::List;
using viewcore::Map;
using viewcore::Value;

namespace asio = boost::asio;
namespace cmd = zolto::log::commands;
namespace fs = std::filesystem;
using ::server::make_response;
using cmd::viewcore::List;
using cmd::viewcore::Map;
using cmd::viewcore::Value;

namespace {

facility::logging::Logger& logger() { return facility::logging::getLogger("zolto.logviewer"); }


// The query of a request target.
struct Target {
    std::map<std::string, std::string, std::less<>> query;  // first value of each key

    std::optional<std::string> get(std::string_view key) const {
        auto it = query.find(key);
        if (it == query.end()) return std::nullopt;
        return it->second;
    }
};

Target parse_target(std::string_view target) {
    auto parsed = boost::urls::parse_origin_form(target);
    if (!parsed) throw cmd::viewcore::ValueError("Malformed request target");
    Target t;
    for (auto param : parsed->params()) t.query.emplace(std::string(param.key), std::string(param.value));
    return t;
}

std::optional<std::int64_t> int_param(const Target& t, std::string_view key) {
    auto text = t.get(key);
    if (!text) return std::nullopt;
    std::int64_t out = 0;
    const char* begin = text->data();
    const char* end = begin + text->size();
    auto [ptr, ec] = std::from_chars(begin, end, out);
    if (text->empty() || ec != std::errc{} || ptr != end)
        throw cmd::viewcore::ValueError(std::string(key) + " must be an integer");
    return out;
}

bool lines_param(const Target& t) {
    auto text = t.get("lines");
    if (!text || *text == "0") return false;
    if (*text == "1") return true;
    throw cmd::viewcore::ValueError("lines must be 0 or 1");
}

// Messages in a robot section's page when the viewer asks for no limit.
constexpr std::int64_t kRobotDefaultPage = 1000;

// Both paging values or neither, for line pages.
std::pair<std::optional<std::int64_t>, std::optional<std::int64_t>> line_paging(const Target& t) {
    auto offset = int_param(t, "offset");
    auto limit = int_param(t, "limit");
    if (offset.has_value() != limit.has_value())
        throw cmd::viewcore::ValueError("offset and limit must be given together when lines=1");
    return {offset, limit};
}

// The text of a page's content (one text, or a list of lines), in bytes.
std::int64_t content_bytes(const Value& page) {
    const Value* content = page.is_map() ? page.as_map().find("file_content") : nullptr;
    if (!content) return 0;
    if (content->is_string()) return static_cast<std::int64_t>(content->as_string().size());
    std::int64_t n = 0;
    if (content->is_list())
        for (const Value& line : content->as_list())
            if (line.is_string()) n += static_cast<std::int64_t>(line.as_string().size());
    return n;
}

[[noreturn]] void too_large(std::string_view what, std::int64_t bytes, std::int64_t cap) {
    throw cmd::viewcore::ValueError(std::string(what) + " would hold " + (bytes > cap ? std::to_string(bytes) : "more than " + std::to_string(cap)) +
                          " bytes, more than an answer may hold (" + std::to_string(cap) +
                          "): ask for a smaller page with offset and limit (lines=1 pages in lines)");
}

// Fails when the page's content is over the cap.
void check_answer(const Value& page, std::int64_t cap, std::string_view what) {
    const std::int64_t bytes = content_bytes(page);
    if (bytes > cap) too_large(what, bytes, cap);
}

// The name, checked to stay inside the archive's working directory.
void confine(const cmd::archive::Archive& archive, std::string_view name, std::string_view what) {
    if (!cmd::archive::confine_name(archive.dir(), name))
        throw cmd::viewcore::ValueError(std::string(what) + " must name a path inside the run's directory");
}

}  // namespace

LogViewerServer::LogViewerServer(cmd::archiveindex::ArchiveManager& archives_, ViewerOptions options_)
    : archives(archives_), options(std::move(options_)) {
    _default_header.set(http::field::content_type, "application/json");
}

LogViewerServer::~LogViewerServer() = default;

namespace {

asio::awaitable<cmd::archive::Archive*> find_archive(LogViewerServer& self, std::string id) {
    // Awaited into a local: g++ 12 miscompiled the same co_await written
    // inside the if condition (the frame was freed twice).
    const bool exists = co_await self.archives.archive_exists(id);
    if (!exists) throw cmd::viewcore::NotFoundError("Result " + id + " not found");
    cmd::archive::Archive* archive = co_await self.archives.get_archive(id);
    co_return archive;
}

// The archive's parser: the one it holds (or a request still holds), else a fresh parse.
asio::awaitable<std::shared_ptr<cmd::parser::parsercore::BaseResultsParser>> find_parser(LogViewerServer& self,
                                                                                       std::string id) {
    cmd::archive::Archive* archive = co_await find_archive(self, id);
    // A zip replaced or gone since its last parse has no sections to give.
    archive->check_zip();
    auto parser = co_await self.archives.held_results(id);
    bool damaged = false;
    try {
        if (!parser) parser = co_await self.archives.get_results(id);
    } catch (const cmd::archive::BadZipFile&) {
        damaged = true;
    }
    // A damaged zip has no sections, as one that no parser accepts.
    if (damaged) throw cmd::viewcore::ParseError("Result " + fs::path(archive->file()).filename().string() + " could not be parsed");
    // Sections come from the whole document: decoded off the loop.
    if (parser && !parser->fully_decoded()) co_await parser->complete();
    co_return parser;
}

enum class SectionPart { executions, execution };

asio::awaitable<std::shared_ptr<cmd::parser::parsercore::LogSection>> find_section(LogViewerServer& self,
                                                                                  std::string id,
                                                                                  std::string section_id) {
    auto parser = co_await find_parser(self, id);
    auto section = parser->get_section(section_id);
    if (!section) throw cmd::viewcore::NotFoundError("Section " + section_id + " not found in " + id);
    co_return section;
}

// The JSON text of {"section": record, "logs": page}: the record as its
// section keeps it written, the page written here, or on the worker pool
// when it is too big to hold up the loop for.
asio::awaitable<std::string> section_answer(std::shared_ptr<cmd::parser::parsercore::LogSection> section, Value logs) {
    const std::string* record = &section->record_json();
    const bool small = content_bytes(logs) <= cmd::viewcore::LOOP_READ_BYTES;
    // `section` keeps the record's text alive wherever this runs.
    auto write = [section, record, logs = std::move(logs)] {
        std::string body;
        body.reserve(record->size() + 64);
        body += "{\"section\": ";
        body += *record;
        body += ", \"logs\": ";
        cmd::viewcore::append_json(logs, body);
        body += '}';
        return body;
    };
    if (small) co_return write();
    co_return co_await cmd::viewcore::run_blocking(std::move(write));
}

// A section's record with a page of its log. A page in memory is read and
// written on the loop; one that needs the disk is read on the worker pool.
asio::awaitable<std::string> section_log_route(LogViewerServer& self, const Request& req, Params params) {
    // Copies, not references: g++ 12 mishandles local references that
    // live across a suspension point.
    const Target t = parse_target(req.target());
    const std::string id = params.at("id");
    const std::string section_id = params.at("section_id");
    auto section = co_await find_section(self, id, section_id);
    const bool lines = lines_param(t);
    Value logs;
    const std::int64_t cap = self.options.max_answer_bytes;
    try {
        if (lines) {
            auto [offset, limit] = line_paging(t);
            if (!offset) {
                // Unpaged: the first page, not the whole window.
                offset = 0;
                limit = self.options.default_page_lines;
            }
            std::optional<Value> now = section->read_log_lines_now(offset, limit);
            if (now)
                logs = std::move(*now);
            else
                logs = co_await section->read_log_lines(offset, limit);
            check_answer(logs, cap, "The page");
        } else {
            const std::int64_t offset = int_param(t, "offset").value_or(0);
            // A limit of 0 gives a robot section no messages: without a
            // limit asked for, its first page is served; so is a byte
            // section's.
            std::int64_t limit = int_param(t, "limit").value_or(section->robot ? kRobotDefaultPage
                                                                               : self.options.default_page_bytes);
            // Byte pages start inside the window; they do not count back
            // from its end (robot message pages keep their own rule).
            if (!section->robot && offset < 0) throw cmd::viewcore::ValueError("offset must not be negative");
            if (!section->robot && limit < 0) throw cmd::viewcore::ValueError("limit must not be negative");
            if (!section->robot && limit > cap) too_large("The page", limit, cap);
            // The whole window (limit 0) is read no further than shows it is over the cap.
            const bool whole = !section->robot && limit == 0;
            if (whole && offset == 0) limit = cap + 1;
            std::optional<Value> now = section->read_logs_now(offset, limit);
            if (now)
                logs = std::move(*now);
            else
                logs = co_await section->read_logs(offset, limit);
            check_answer(logs, cap, "The page");
        }
    } catch (const cmd::viewcore::Error&) {
        // A section without a log file (nor robot messages) has no page.
        if (!section->logfile.empty()) throw;
    }
    co_return co_await section_answer(std::move(section), std::move(logs));
}

// A section's device executions, or one execution's log.
asio::awaitable<Value> section_route(LogViewerServer& self, Params params, SectionPart part) {
    const std::string id = params.at("id");
    const std::string section_id = params.at("section_id");
    auto section = co_await find_section(self, id, section_id);
    if (part == SectionPart::executions) {
        Value all = List{};
        try {
            all = co_await section->all_executions();
        } catch (const cmd::viewcore::Error&) {
            if (!section->logfile.empty()) throw;
        }
        co_return all;
    }
    const std::string execute_id = params.at("execute_id");
    auto execution = co_await section->get_execution(execute_id);
    if (!execution) throw cmd::viewcore::NotFoundError("Execution " + execute_id + " not found in section " + section_id);
    co_return co_await execution->read_logs();
}

asio::awaitable<Value> files_route(LogViewerServer& self, const Request& req, Params params, bool listing) {
    const Target t = parse_target(req.target());
    cmd::archive::Archive* archive = co_await find_archive(self, params.at("id"));
    if (listing) {
        auto folder = t.get("folder");
        if (folder && folder->empty()) folder.reset();
        if (folder) confine(*archive, *folder, "folder");
        co_return co_await archive->listdir(folder);
    }
    auto name = t.get("name");
    if (!name || name->empty()) throw cmd::viewcore::ValueError("name is required");
    confine(*archive, *name, "name");
    const bool lines = lines_param(t);
    const std::int64_t cap = self.options.max_answer_bytes;
    auto offset = int_param(t, "offset");
    auto limit = int_param(t, "limit");
    if (offset || limit) {
        // A page of the file, as a section's log page is.
        const std::string full = cmd::archive::confined_path(archive->dir(), *name).string();
        Value page;
        if (lines) {
            auto [line_offset, line_limit] = line_paging(t);
            page = co_await archive->read_lines(full, line_offset, line_limit);
        } else {
            const std::int64_t o = offset.value_or(0), l = limit.value_or(self.options.default_page_bytes);
            if (o < 0) throw cmd::viewcore::ValueError("offset must not be negative");
            if (l < 0) throw cmd::viewcore::ValueError("limit must not be negative");
            if (l > cap || l == 0) too_large("The page", l == 0 ? cap + 1 : l, cap);
            page = co_await archive->read_bytes(full, 0, -1, o, l);
        }
        check_answer(page, cap, "The page");
        co_return page;
    }
    // A whole file over the cap is refused before it is read.
    archive->check_zip();
    if (!archive->_uncompressed()) co_await archive->extract_archive();
    // Sized as the read finds it: a link planted in the run's folder is
    // not followed here either, so it is answered as not there.
    const std::optional<std::int64_t> size = archive->file_size(*name);
    if (size && *size > cap) too_large("The file", *size, cap);
    Value record = co_await archive->read_file(*name, lines);
    check_answer(record, cap, "The file");
    co_return record;
}

// Bytes of a streamed document written per trip to the worker pool: big
// enough that the trips cost little, small enough that no slice holds up a
// worker long or weighs in memory.
constexpr std::size_t kDocumentSlice = std::size_t{1} << 20;

// A parsed run's document being written a slice at a time; the run is held
// until the stream is dropped (its end, or its client gone).
struct DocumentStream {
    std::shared_ptr<cmd::parser::parsercore::BaseResultsParser> run;
    cmd::viewcore::JsonSlices slices;
    bool more = true;
};

asio::awaitable<std::string> next_document_slice(std::shared_ptr<DocumentStream> stream) {
    if (!stream->more) co_return std::string();
    // Written on a worker: a big document must not hold up the loop. The
    // slices are made one after another, never two at once.
    auto make = [stream] {
        std::string slice;
        slice.reserve(kDocumentSlice);
        stream->more = stream->slices.next(slice, kDocumentSlice);
        return slice;
    };
    co_return co_await cmd::viewcore::run_blocking(std::move(make));
}

::server::BodySlices document_slices(std::shared_ptr<cmd::parser::parsercore::BaseResultsParser> run) {
    const Value& document = std::as_const(*run).results();
    auto stream = std::make_shared<DocumentStream>(DocumentStream{std::move(run), cmd::viewcore::JsonSlices(document)});
    return [stream] { return next_document_slice(stream); };
}

// The run's document, whatever its size: the one text the archive keeps of
// it, shared by every answer that sends it; or the file made once for a
// run whose whole text does not fit beside it (its cache, with a result
// store), sent as it stands with its length, so a reader holds a
// descriptor and nothing else; or, when no file could be written, the run
// itself written a slice at a time as the client takes it. An archive
// that no parser accepts answers as the index lists it, "errored".
asio::awaitable<::server::ResponseText> document_route(LogViewerServer& self, Params params) {
    const std::string id = params.at("id");
    cmd::archive::Archive* archive = co_await find_archive(self, id);
    cmd::archive::Document document;
    try {
        document = co_await self.archives.document(id);
    } catch (const cmd::viewcore::ParseError&) {
        // Answered as listed, below.
    } catch (const cmd::archive::BadZipFile&) {
        // A damaged zip is listed "errored"; its document says the same.
    }
    if (document.file) {
        const int fd = document.file->fd();
        const auto size = static_cast<std::uint64_t>(document.size);
        co_return ::server::ResponseText(::server::BodyFile{fd, size, std::move(document.file)});
    }
    if (document.text) co_return ::server::ResponseText(std::move(document.text));
    if (document.run) co_return ::server::ResponseText(document_slices(std::move(document.run)));
    co_return ::server::ResponseText(cmd::viewcore::to_json(cmd::archiveindex::errored_entry(id, *archive)));
}

}  // namespace

asio::awaitable<Response> LogViewerServer::results_list(const Request& req) {
    const Target t = parse_target(req.target());
    const std::int64_t offset = int_param(t, "offset").value_or(0);
    std::int64_t limit = int_param(t, "limit").value_or(10);
    if (offset < 0) throw cmd::viewcore::ValueError("offset must not be negative");
    if (limit < 0) throw cmd::viewcore::ValueError("limit must not be negative");
    limit = std::min(limit, options.max_page_limit);
    std::string page = co_await archives.page_json(offset, limit);
    co_return json_response(req, http::status::ok, std::move(page));
}

Response LogViewerServer::json_response(const Request& req, http::status status, ::server::ResponseText body) const {
    Response res = make_response(req, status, std::move(body), "application/json");
    for (const auto& field : _default_header) res.set(field.name_string(), field.value());
    return res;
}

namespace {

// The path as a viewer may see it: inside the run when it lies in the
// run's working directory, else its last component.
std::string shown_path(const std::string& path, const std::string& run_dir) {
    if (!run_dir.empty() && path.starts_with(run_dir)) {
        std::string_view rest = std::string_view(path).substr(run_dir.size());
        if (rest.empty()) return ".";
        if (rest.front() == '/') {
            rest.remove_prefix(1);
            return rest.empty() ? "." : std::string(rest);
        }
    }
    return fs::path(path).filename().string();
}

}  // namespace

ErrorAnswer error_status(std::exception_ptr failure, const std::string& run_dir) {
    try {
        std::rethrow_exception(failure);
    } catch (const ::server::HttpError& e) {  // the router's own 404, 405, 400
        return {e.status(), e.what()};
    } catch (const cmd::viewcore::FileError& e) {
        // The name as the request gave it matters, not where the server keeps it.
        std::string detail = std::strerror(e.error_number());
        detail += ": '" + shown_path(e.path(), run_dir) + "'";
        switch (e.error_number()) {
        case ENOENT: return {http::status::not_found, detail};
        case ENOSPC:  // a full disk under the working directories: the
        case EDQUOT:  // server's want, which may be gone when asked again
            return {http::status::service_unavailable, detail};
        case ENOTDIR:  // a folder that is a file
        case EISDIR:   // a file name that is a folder
        case ENAMETOOLONG:
            return {http::status::bad_request, detail};
        default: return {http::status::internal_server_error, detail};
        }
    } catch (const cmd::viewcore::NotFoundError& e) {
        return {http::status::not_found, e.what()};
    } catch (const cmd::viewcore::ParseError& e) {
        return {http::status::not_found, e.what()};
    } catch (const cmd::viewcore::ParseMemoryError& e) {
        // The server's own limit, not a fault of the request: asked again
        // later (or of a server with a higher bound) it may be served.
        return {http::status::service_unavailable, e.what()};
    } catch (const cmd::viewcore::UnavailableError& e) {
        return {http::status::service_unavailable, e.what()};
    } catch (const cmd::viewcore::ValueError& e) {
        return {http::status::bad_request, e.what()};
    } catch (const cmd::viewcore::TypeError& e) {
        return {http::status::bad_request, e.what()};
    } catch (const std::exception& e) {
        // No library source location: a system error is its message.
        return {http::status::internal_server_error, cmd::viewcore::error_description(e)};
    } catch (...) {
        return {http::status::internal_server_error, "Internal Server Error"};
    }
}

std::string scrub_paths(std::string_view text) {
    // An absolute path (after a quote, a blank or the start) keeps only its last component.
    std::string out;
    std::size_t i = 0;
    while (i < text.size()) {
        const bool starts = text[i] == '/' && (i == 0 || text[i - 1] == ' ' || text[i - 1] == '\'' ||
                                               text[i - 1] == '"' || text[i - 1] == '(');
        if (!starts) {
            out += text[i++];
            continue;
        }
        std::size_t end = i;
        while (end < text.size() && text[end] != ' ' && text[end] != '\'' && text[end] != '"' && text[end] != ')')
            ++end;
        const std::string_view path = text.substr(i, end - i);
        const auto last = path.find_last_of('/', path.size() > 1 && path.back() == '/' ? path.size() - 2 : path.npos);
        out += path.substr(last + 1);
        i = end;
    }
    return out;
}

Response LogViewerServer::error_response(const Request& req, std::exception_ptr failure) const {
    // For a file failure, the run the request is about, when it names one
    // that is indexed.
    bool file_failure = false;
    try {
        std::rethrow_exception(failure);
    } catch (const cmd::viewcore::FileError&) {
        file_failure = true;
    } catch (...) {
    }
    std::string run_dir;
    constexpr std::string_view prefix = "/results/";
    if (const std::string_view target = req.target(); file_failure && target.starts_with(prefix)) {
        const std::string_view rest = target.substr(prefix.size());
        const std::string_view id = rest.substr(0, rest.find_first_of("/?"));
        if (const auto* slot = archives.archive_index.find(id)) {
            try {
                run_dir = (*slot)->dir().string();
            } catch (const cmd::viewcore::Error&) {
                // No working directory: none of its paths to hide.
            }
        }
    }
    auto [status, detail] = error_status(failure, run_dir);
    if (status == http::status::internal_server_error)
        logger().error("%s failed: %s", std::string(req.target()), detail);
    else if (status == http::status::service_unavailable && file_failure)
        // A full disk says so nowhere else.
        logger().warning("%s failed: %s", std::string(req.target()), detail);
    return json_response(req, status, cmd::viewcore::to_json(Map{{"detail", scrub_paths(detail)}}));
}

void LogViewerServer::add_routes(Router& router) {
    router.set_error_responder([this](const Request& req, std::exception_ptr failure) {
        return error_response(req, failure);
    });
    // Each handler awaits into a Value and answers it; g++ 12: no co_await
    // inside a capturing lambda's call expression, so each is a named local.
    auto answer = [this](const Request& req, std::string body) {
        return json_response(req, http::status::ok, std::move(body));
    };
    router.add(http::verb::get, "/results", [this](const Request& req, const Params&) -> asio::awaitable<Response> {
        co_return co_await results_list(req);
    });
    router.add(http::verb::get, "/results/{id}", [this](const Request& req, const Params& params) -> asio::awaitable<Response> {
        ::server::ResponseText body = co_await document_route(*this, params);
        co_return json_response(req, http::status::ok, std::move(body));
    });
    router.add(http::verb::get, "/results/{id}/sections/{section_id}",
               [this, answer](const Request& req, const Params& params) -> asio::awaitable<Response> {
                   std::string text = co_await section_log_route(*this, req, params);
                   co_return answer(req, std::move(text));
               });
    const std::pair<const char*, SectionPart> sections[] = {
        {"/results/{id}/sections/{section_id}/executions", SectionPart::executions},
        {"/results/{id}/sections/{section_id}/executions/{execute_id}", SectionPart::execution},
    };
    for (const auto& [pattern, part] : sections) {
        router.add(http::verb::get, pattern,
                   [this, answer, part](const Request& req, const Params& params) -> asio::awaitable<Response> {
                       Value body = co_await section_route(*this, params, part);
                       std::string text = co_await cmd::viewcore::to_json_on_worker(std::move(body));
                       co_return answer(req, std::move(text));
                   });
    }
    for (const bool listing : {true, false}) {
        router.add(http::verb::get, listing ? "/results/{id}/files" : "/results/{id}/file",
                   [this, answer, listing](const Request& req, const Params& params) -> asio::awaitable<Response> {
                       Value body = co_await files_route(*this, req, params, listing);
                       // A file or a page small enough is written on the loop.
                       std::string text;
                       if (!listing && content_bytes(body) <= cmd::viewcore::LOOP_READ_BYTES)
                           text = cmd::viewcore::to_json(body);
                       else
                           text = co_await cmd::viewcore::to_json_on_worker(std::move(body));
                       co_return answer(req, std::move(text));
                   });
    }
}

void LogViewerServer::attach(HttpServer& http) { add_routes(http.router()); }

}  // namespace zolto::log::commands::server
