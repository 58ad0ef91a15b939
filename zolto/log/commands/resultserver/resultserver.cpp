/*
 * Joins the base results server and the live view, builds both from one options record, and points
 * the live view's archive hook at the base server's index, so the finished run becomes listable
 * once the live view records its id.
 */
#include "zolto/log/commands/resultserver/resultserver.hpp"

#include "zolto/log/commands/archiveindex/archiveindex.hpp"
#include "zolto/log/commands/viewcore/json.hpp"

namespace zolto::log::commands::resultserver {

using viewcore::Map;
using viewcore::Value;
using viewcore::to_json;

std::string running_body() { return to_json(Value(Map{{"detail", RUNNING_DETAIL}, {"status", "running"}})); }

LocalServer::LocalServer(boost::asio::any_io_executor executor, archiveindex::ArchiveManager& index,
                         LocalOptions options)
    : LogViewerServer(index, options.viewer),
      live(std::move(executor), std::move(options.runinfo_dir), options.keep_alive, std::move(options.live)) {
    // Capturing `this` is sound because `live` is a member and cannot outlive the server.
    live.add_archive = [this](const std::filesystem::path& zip) { return archives.add_archive(zip); };
}

boost::asio::awaitable<server::Response> LocalServer::results_list(const server::Request& req) {
    // An id that is set but empty still counts as running, so the list is refused.
    if (!live.res_uuid || live.res_uuid->empty())
        co_return json_response(req, server::http::status::bad_request, running_body());
    co_return co_await LogViewerServer::results_list(req);
}

void LocalServer::attach(server::HttpServer& http) {
    LogViewerServer::attach(http);
    live.attach(http);
}

}  // namespace zolto::log::commands::resultserver
