// zolto-logviewer: indexes every run archive on this machine and serves
// them to the browser log viewer over HTTP; in live mode it also streams a
// running job's files to viewers over Socket.IO.
//
//   zolto-logviewer serve [--archive-dir DIR] [--unzip-dir DIR] [--result-store] [--max-parse-memory SIZE]
//                         [--log-level info] [--allowed-origin ORIGIN]... [--allowed-host NAME]...
//                         [--host 127.0.0.1] [--port 8000]
//   zolto-logviewer live --runinfo DIR [--keep-alive] [--archive-dir DIR] [--unzip-dir DIR] [--log-level info]
//                        [--allowed-origin ORIGIN]... [--allowed-host NAME]... [--host 127.0.0.1] [--port 8000]
//
// In live mode the server is the single-run results server: it follows the
// job's reporter, refuses the results list while the job runs and, with
// --keep-alive, indexes the finished run's archive and serves it.
//
// One event loop thread serves every request; parses share the viewing
// half's worker pool. SIGINT and SIGTERM stop it in order: the server's
// clean-up (no new connections; requests still waiting on a route closed
// at once, their handlers cancelled, which abandons their parses;
// application tasks ended; clean-up hooks: every live follow and its tail
// child; answers under way given a short time), the loop, extractions
// under way, the workers (work still running ends at its next check for
// abandonment), then the temporary working directories (several at once).
// The index and its parsed runs are left to the process's end, which
// gives their memory back at once; so, from the signal on, are the trees
// of the parses abandoned and the big runs and texts let go of (work in
// its grace when the loop goes included): viewcore::leave_frees_to_exit.
#include <CLI/CLI.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/signal_set.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <exception>
#include <filesystem>
#include <iostream>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "facility/logging/logging.hpp"
#include "facility/text/text.hpp"
#include "server/http_server.hpp"
#include "zolto/log/commands/server/logviewer.hpp"
#include "zolto/configuration/configuration.hpp"
#include "zolto/log/commands/archive/archive.hpp"
#include "zolto/log/commands/archiveindex/archiveindex.hpp"
#include "zolto/log/commands/viewcore/abandon.hpp"
#include "zolto/log/commands/viewcore/async.hpp"
#include "zolto/log/commands/viewcore/errors.hpp"
#include "zolto/log/commands/resultserver/resultserver.hpp"
#include "zolto/log/commands/settings/settings.hpp"
#include "zolto/log/varno/varno.hpp"

#ifdef ZOLTO_WITH_JEMALLOC
// jemalloc's settings, read at its start (MALLOC_CONF still overrides them):
// a background thread returns freed pages to the system about a second
// after a big document is dropped, without a request having to come by.
// Huge pages for its extents: on virtual machines each 4 KiB page fault is
// dear, and without them decoding a big document is several times slower.
extern "C" {
extern const char* malloc_conf;
const char* malloc_conf = "background_thread:true,dirty_decay_ms:1000,thp:always,metadata_thp:auto";
}
#endif

namespace {

namespace asio = boost::asio;
namespace lg = facility::logging;
namespace cmd = zolto::log::commands;

struct ServeOptions {
    std::string archive_dir;
    std::string unzip_dir;
    bool result_store = false;
    std::int64_t max_parse_memory = 0;  // 0: the setting's default
    std::vector<std::string> allowed_origins;
    std::vector<std::string> allowed_hosts;
    std::string host = "127.0.0.1";
    unsigned short port = 8000;
    std::string runinfo;  // live mode: the running job's run-info directory
    bool keep_alive = false;
    int log_level = lg::INFO;
};

// Whether the loop runs: a failure before it is a failed start-up.
bool running = false;

// The failure that ends the program: logged like every line, and written
// to standard error too, where a caller that drops the output still sees it.
void report_fatal(lg::Logger& log, const std::string& text) {
    log.error("%s", text);
    std::cerr << "zolto-logviewer: " << text << std::endl;
}

// Keeps `archives` to the process's end, never destroyed and still
// reachable (a leak checker does not count it): freeing a big parsed run
// piece by piece takes longer than the rest of the stop.
void leave_to_exit(std::unique_ptr<cmd::archiveindex::ArchiveManager> archives) {
    static auto* left = new std::unique_ptr<cmd::archiveindex::ArchiveManager>();
    *left = std::move(archives);
}

// Progress lines while many archives are indexed: about every tenth.
cmd::archiveindex::ArchiveManager::Progress progress_lines(lg::Logger& log) {
    return [&log](std::size_t done, std::size_t total) {
        if (total < 200) return;
        const std::size_t step = total / 10;
        if (done % step == 0 || done == total) log.info("Indexed %d of %d archives", static_cast<long>(done), static_cast<long>(total));
    };
}

int serve(const ServeOptions& opts) {
    auto& log = lg::getLogger("zolto.logviewer");
    if (!opts.archive_dir.empty())
        zolto::configuration::configuration.set("kevtor", "runinfo.archive", opts.archive_dir);
    if (opts.max_parse_memory > 0) cmd::settings::MAX_PARSE_MEMORY = opts.max_parse_memory;

    // A client that leaves must never end the server. The HTTP layer's
    // writes never raise SIGPIPE; ignored, no other write can either. The
    // children it starts get the default back.
    std::signal(SIGPIPE, SIG_IGN);
    const auto address = asio::ip::make_address(opts.host);
    // The application's workers, shut down before the loop goes.
    auto workers = std::make_unique<cmd::viewcore::WorkerPool>();
    auto ioc = std::make_unique<asio::io_context>(1);
    // Installed before the blocking index, so a signal during it stops the
    // server as soon as the loop runs.
    auto signals = std::make_unique<asio::signal_set>(*ioc, SIGINT, SIGTERM);

    log.info("Searching for run archives");
    cmd::archiveindex::ArchiveManager::Options index_options;
    index_options.progress = progress_lines(log);
    index_options.unzip_dir = opts.unzip_dir;
    index_options.result_store = opts.result_store;
    auto archives = std::make_unique<cmd::archiveindex::ArchiveManager>(std::move(index_options));

    server::HttpOptions http_options;
    http_options.body_limit = 64 * 1024;  // the routes take no bodies
    http_options.allowed_origins = opts.allowed_origins;
    http_options.allowed_hosts = opts.allowed_hosts;
    http_options.offload = [](std::function<std::int64_t()> work) {
        return cmd::viewcore::run_blocking(std::move(work));
    };
    auto http = std::make_unique<server::HttpServer>(*ioc, http_options);
    std::unique_ptr<cmd::server::LogViewerServer> viewer;
    const bool live = !opts.runinfo.empty();
    if (live) {
        cmd::resultserver::LocalOptions local;
        local.runinfo_dir = std::filesystem::path(opts.runinfo);
        local.keep_alive = opts.keep_alive;
        auto server = std::make_unique<cmd::resultserver::LocalServer>(ioc->get_executor(), *archives, std::move(local));
        server->attach(*http);
        viewer = std::move(server);
    } else {
        viewer = std::make_unique<cmd::server::LogViewerServer>(*archives);
        viewer->attach(*http);
    }
    const auto endpoint = http->listen(address, opts.port);

    // Serving is announced once start-up has succeeded (the live view has
    // reached the job's reporter): callers wait for these lines.
    auto announce = [&] {
        std::string host = endpoint.address().to_string();
        if (endpoint.address().is_v6()) host = "[" + host + "]";
        const std::size_t count = archives->size();
        log.info("Serving %d %s on http://%s:%d/results", static_cast<long>(count), count == 1 ? "archive" : "archives",
                 host, static_cast<long>(endpoint.port()));
        if (live)
            log.info("Live view of %s on http://%s:%d/socket.io/ (namespace /liveview)", opts.runinfo, host,
                     static_cast<long>(endpoint.port()));
    };
    int status = 0;
    asio::co_spawn(*ioc, http->startup(), [&](std::exception_ptr e) {
        if (!e) {
            announce();
            return;
        }
        status = 1;
        try {
            std::rethrow_exception(e);
        } catch (const std::exception& err) {
            report_fatal(log, "Start-up failed: " + cmd::viewcore::error_description(err));
        }
        asio::co_spawn(*ioc, http->cleanup(), [&](std::exception_ptr) { ioc->stop(); });
    });
    signals->async_wait([&](const boost::system::error_code& ec, int signo) {
        if (ec) return;
        log.info("Signal %d: stopping", signo);
        // From here on, abandoned parses' trees and big runs let go of are
        // left to the exit rather than freed piece by piece (the workers'
        // drain, the loop's end with work in its grace).
        cmd::viewcore::leave_frees_to_exit();
        asio::co_spawn(*ioc, http->cleanup(), [&](std::exception_ptr) { ioc->stop(); });
    });
    running = true;
    ioc->run();

    // In order: extractions under way stop, the workers drain (work still
    // queued is dropped while its loop exists, work running is abandoned),
    // the loop's coroutines are gone, then the server; the index is left to
    // the exit once its temporary working directories are gone.
    cmd::viewcore::leave_frees_to_exit();
    archives->stop_work();
    workers->shutdown();
    http.reset();
    viewer.reset();  // before the loop: the live view's Socket.IO sessions hold the loop's timers
    signals.reset();
    ioc.reset();
    cmd::archive::remove_own_temp_dirs();
    leave_to_exit(std::move(archives));
    log.info("Stopped");
    return status;
}

// A directory given on the command line that this process may use as
// `mode` (access(2) bits) says; else why not. Refused at start, as a
// missing one is: the server would otherwise run and serve nothing of it.
CLI::Validator usable_directory(int mode, std::string use) {
    return CLI::Validator(
        [mode, use](const std::string& path) -> std::string {
            if (::faccessat(AT_FDCWD, path.c_str(), mode, AT_EACCESS) == 0) return {};
            return path + " cannot be " + use + " (" + std::strerror(errno) + ")";
        },
        "");
}

// --archive-dir and --unzip-dir, shared by the modes.
void add_index_options(CLI::App* cmd, ServeOptions& opts) {
    cmd->add_option("--archive-dir", opts.archive_dir,
                    "Another directory searched, at any depth, for run archives (*.zip)")
        ->check(CLI::ExistingDirectory)
        ->check(usable_directory(R_OK | X_OK, "read"));
    cmd->add_option("--unzip-dir", opts.unzip_dir,
                    "Extract each archive under DIR/<archive name> and keep it there, instead of a temporary "
                    "directory per archive removed at exit")
        ->check(CLI::ExistingDirectory)
        ->check(usable_directory(W_OK | X_OK, "written"));
}

// A size as the command line gives it: a decimal number, "1.5" or "512",
// then an optional unit, b or K, M, G, T, P, E (also written KB, KiB, ...,
// case ignored), each a power of 1024; in bytes, rounded down. Empty when
// the text is no such size; sizes past 2^64 bytes count as 2^64 - 1.
std::optional<std::uint64_t> size_in_bytes(std::string_view text) {
    auto skip_spaces = [&text] {
        while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
    };
    skip_spaces();
    // Exact arithmetic, no double: 1.1K is 1126 bytes, not 1126.4000001.
    __extension__ typedef unsigned __int128 Wide;
    const Wide cap = std::numeric_limits<std::uint64_t>::max();
    Wide whole = 0, fraction = 0, scale = 1;
    bool digits = false;
    for (; !text.empty() && std::isdigit(static_cast<unsigned char>(text.front())); text.remove_prefix(1)) {
        whole = std::min(whole * 10 + (text.front() - '0'), cap + 1);
        digits = true;
    }
    if (!text.empty() && text.front() == '.') {
        text.remove_prefix(1);
        for (; !text.empty() && std::isdigit(static_cast<unsigned char>(text.front())); text.remove_prefix(1)) {
            // Past 18 places a digit could not change the bytes of a size below 2^64.
            if (scale < Wide{1'000'000'000'000'000'000u}) {
                fraction = fraction * 10 + (text.front() - '0');
                scale *= 10;
            }
            digits = true;
        }
    }
    if (!digits) return std::nullopt;
    skip_spaces();
    const std::string unit = facility::text::lower(text);
    std::size_t power = 0;
    if (!unit.empty() && unit != "b") {
        power = std::string_view("kmgtpe").find(unit.front()) + 1;
        const std::string_view rest = std::string_view(unit).substr(1);
        if (power == 0 || (!rest.empty() && rest != "b" && rest != "i" && rest != "ib")) return std::nullopt;
    }
    const Wide factor = Wide{1} << (10 * power);
    const Wide bytes = whole * factor + fraction * factor / scale;
    return static_cast<std::uint64_t>(std::min(bytes, cap));
}

// --log-level, shared by the modes. Why a run is listed errored (each
// parser tried and its failure) is logged at debug level only: one bad zip
// among thousands would otherwise fill the log at every page.
void add_log_options(CLI::App* cmd, ServeOptions& opts) {
    // The level's name becomes its number here, so the option stores an int.
    auto to_number = [](std::string& value) -> std::string {
        const std::string given = facility::text::lower(value);
        for (int level : {lg::DEBUG, lg::INFO, lg::WARNING, lg::ERROR}) {
            if (given == facility::text::lower(lg::getLevelName(level))) {
                value = std::to_string(level);
                return {};
            }
        }
        return "must be one of debug, info, warning, error (not " + value + ")";
    };
    cmd->add_option("--log-level", opts.log_level,
                    "Least level of the lines logged; debug also says why each errored run could not be parsed")
        ->transform(CLI::Validator(to_number, ""))
        ->type_name("{debug,info,warning,error}")
        ->default_str("info");
}

// --allowed-origin, --host and --port, shared by the modes.
void add_listen_options(CLI::App* cmd, ServeOptions& opts, const std::string& exposed) {
    cmd->add_option("--allowed-origin", opts.allowed_origins,
                    "An origin (scheme://host[:port]) whose pages may read the answers and use Socket.IO; "
                    "repeatable. The server's own origin is always allowed; \"*\" allows any");
    cmd->add_option("--allowed-host", opts.allowed_hosts,
                    "A host name that requests may address this server by, besides localhost and any IP "
                    "address; repeatable. Requests naming another host get 421; \"*\" allows any");
    cmd->add_option("--host", opts.host,
                    "Address to listen on; loopback by default, another address exposes " + exposed + " to that network")
        ->capture_default_str()
        ->check([](const std::string& text) {
            boost::system::error_code ec;
            asio::ip::make_address(text, ec);
            return ec ? "not an IP address: " + text : std::string();
        });
    cmd->add_option("--port", opts.port, "TCP port to listen on (0 picks a free one)")->capture_default_str();
}

}  // namespace

const std::string kParseMemoryRule = "must be a size of at least one byte, such as 1G or 512M";

int main(int argc, char** argv) {
    CLI::App app{"Serves the run archives of this machine to the browser log viewer over HTTP."};
    app.require_subcommand(1);
    ServeOptions opts;
    auto* serve_cmd = app.add_subcommand(
        "serve",
        "Index every run archive found (the shared and per-user archive directories, and --archive-dir) and "
        "serve their results, sections, logs and files as JSON under /results.");
    add_index_options(serve_cmd, opts);
    serve_cmd->add_flag("--result-store", opts.result_store,
                        "Write each parsed results document as a JSON cache in the archive's working directory, so "
                        "later requests read the cache instead of parsing again");
    serve_cmd
        ->add_option("--max-parse-memory", opts.max_parse_memory,
                     "Memory all parses together may take, such as 1.5G (K, M, G, T are powers of 1024); a parse "
                     "that would pass it waits for room, or is listed errored when it cannot fit. By default a "
                     "quarter of the physical memory")
        // The text becomes its number of bytes here, so the option stores
        // an integer; the description stays empty so --help shows SIZE.
        ->transform(CLI::Validator(
            [](std::string& value) -> std::string {
                // CLI11's own size reader takes no fractions and "-1G" for a huge unsigned number.
                if (value.find('-') != std::string::npos) return kParseMemoryRule;
                const std::optional<std::uint64_t> bytes = size_in_bytes(value);
                if (!bytes) return "must be a size such as 1.5G or 512M, not " + value;
                if (*bytes == 0) return kParseMemoryRule;
                if (*bytes > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                    return "must be a size below 8E, not " + value;
                value = std::to_string(*bytes);
                return {};
            },
            ""))
        ->type_name("SIZE");
    add_log_options(serve_cmd, opts);
    add_listen_options(serve_cmd, opts, "every archive");
    auto* live_cmd = app.add_subcommand(
        "live",
        "Serve what 'serve' serves and, on the Socket.IO namespace /liveview, the running job of a run-info "
        "directory: its task logs, files and section logs followed as they grow.");
    live_cmd->add_option("--runinfo", opts.runinfo, "The running job's run-info directory")
        ->required()
        ->check(CLI::ExistingDirectory);
    live_cmd->add_flag("--keep-alive", opts.keep_alive,
                       "At the end of the job, wait (up to 90 s) for its archive zip in the archive directory two "
                       "levels above the run-info directory, index it, and serve it under /results");
    add_index_options(live_cmd, opts);
    add_log_options(live_cmd, opts);
    add_listen_options(live_cmd, opts, "every archive and the run's files");
    CLI11_PARSE(app, argc, argv);

    auto& handlers = zolto::log::varno::managed_handlers();
    auto& root = lg::getLogger("zolto");
    root.setLevel(opts.log_level);
    root.addHandler(handlers.screen);
    // The HTTP and Socket.IO layers log under "server": through the same
    // handler, with time and level, not as bare lines of the last resort.
    auto& server_log = lg::getLogger("server");
    server_log.setLevel(opts.log_level);
    server_log.addHandler(handlers.screen);
    try {
        return serve(opts);
    } catch (const std::exception& e) {
        report_fatal(lg::getLogger("zolto.logviewer"), (running ? "Failed: " : "Start-up failed: ") + cmd::viewcore::error_description(e));
        return 1;
    }
}
