// The single-run results server: the viewer's base server for one job that
// is still running, together with that job's live view. It refuses the
// results list (400, a fixed "running" body) until the live view has
// indexed the finished run's archive and set `res_uuid`; from then on the
// base server answers it. The live view is a member, made from the same
// options record, so the run-info directory and keep-alive always reach it.
//
// Callers: the viewer's program (`live` mode). Runs on the server's one
// event loop thread, where the live view also writes `res_uuid`; no lock.
// Logs nothing.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <filesystem>
#include <optional>

#include "zolto/log/commands/livefeed/livefeed.hpp"
#include "zolto/log/commands/server/logviewer.hpp"

namespace zolto::log::commands::resultserver {

inline constexpr const char* RUNNING_DETAIL = "Job is still running, please try liveview with socket connetion";

struct LocalOptions {
    std::optional<std::filesystem::path> runinfo_dir;
    bool keep_alive = false;
    server::ViewerOptions viewer;
    livefeed::LiveOptions live;
};

// The refusal's body: `detail`, then `status`.
std::string running_body();

class LocalServer : public server::LogViewerServer {
public:
    LocalServer(boost::asio::any_io_executor executor, archiveindex::ArchiveManager& archives, LocalOptions options);

    // The refusal while the run goes on, then the base server's list.
    boost::asio::awaitable<server::Response> results_list(const server::Request& req) override;
    // Both halves on `http`: the results routes and the live view with its hooks.
    void attach(server::HttpServer& http);

    livefeed::LiveViewSIO live;
};

}  // namespace zolto::log::commands::resultserver
