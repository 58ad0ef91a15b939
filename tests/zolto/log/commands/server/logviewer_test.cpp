// The viewer's results routes over a real server on a free loopback port,
// with a directory of the sample archives and a real HTTP client.
#include "zolto/log/commands/server/logviewer.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/system/system_error.hpp>
#include <atomic>
#include <functional>
#include <future>
#include <cerrno>
#include <chrono>
#include <thread>

#include "tests/server/http_client.hpp"
#include "tests/support/coro.hpp"
#include "tests/support/tempdir.hpp"
#include "tests/support/zip.hpp"
#include "tests/zolto/log/commands/archiveindex/index_env.hpp"
#include "zolto/log/commands/viewcore/async.hpp"
#include "zolto/log/commands/viewcore/errors.hpp"
#include "zolto/log/commands/viewcore/json.hpp"
#include "zolto/log/commands/viewcore/logread.hpp"
#include "zolto/log/commands/viewcore/parsememory.hpp"
#include "zolto/log/commands/viewcore/value.hpp"
#include "zolto/log/commands/parser/registry/registry.hpp"
#include "zolto/log/commands/settings/settings.hpp"

namespace zolto::test {
namespace {

using commands::viewcore::List;
using commands::viewcore::Map;
using commands::viewcore::Value;
namespace asio = boost::asio;

// The index, the base server and a real HTTP server on a free loopback
// port, its loop on a thread of its own; start() after the archives are in place.
class ServerEnv : public IndexEnv {
protected:
    void TearDown() override {
        stop();
        IndexEnv::TearDown();
    }
    void start(commands::archiveindex::ArchiveManager::Options index = {}, commands::server::ViewerOptions options = {},
               server::HttpOptions http_options = {}) {
        workers = std::make_unique<commands::viewcore::WorkerPool>();
        archives = std::make_unique<commands::archiveindex::ArchiveManager>(std::move(index));
        viewer = std::make_unique<commands::server::LogViewerServer>(*archives, options);
        // Files are sent from the worker pool, as the program sends them.
        http_options.offload = [](std::function<std::int64_t()> work) {
            return commands::viewcore::run_blocking(std::move(work));
        };
        http = std::make_unique<server::HttpServer>(ioc, http_options);
        viewer->attach(*http);
        port = http->listen(asio::ip::make_address("127.0.0.1"), 0).port();
        ioc.restart();
        loop = std::thread([this] { ioc.run(); });
    }
    // The server's own clean-up, then its loop stops.
    void stop() {
        if (!loop.joinable()) return;
        asio::post(ioc, [this] { asio::co_spawn(ioc, http->cleanup(), [this](std::exception_ptr) { ioc.stop(); }); });
        loop.join();
        // As the program does: extractions stop and the workers drain while
        // the loop their work resumes on still exists.
        archives->stop_work();
        workers.reset();
        http.reset();
        viewer.reset();
        archives.reset();
    }

    asio::io_context ioc{1};
    std::unique_ptr<commands::viewcore::WorkerPool> workers;
    std::unique_ptr<commands::archiveindex::ArchiveManager> archives;
    std::unique_ptr<commands::server::LogViewerServer> viewer;
    std::unique_ptr<server::HttpServer> http;
    std::thread loop;
    unsigned short port = 0;
};

class ViewerServerTest : public ServerEnv {
protected:
    void SetUp() override {
        ServerEnv::SetUp();
        const fs::path dir = root / "archives";
        fs::create_directories(dir / "old");
        // LOG0000001: logs only (placeholder), LOG0000002: smoke, LOG0000003: nightly.
        const fs::path samples = fs::path(ZOLTO_TEST_DATA_DIR) / "archives";
        fs::copy_file(samples / "logs-only.zip", dir / "old" / "logs-only.zip");
        fs::copy_file(samples / "smoke.zip", dir / "smoke.zip");
        fs::copy_file(samples / "nightly.zip", dir / "nightly.zip");
        set_mtime(dir / "old" / "logs-only.zip", 1000);
        set_mtime(dir / "smoke.zip", 2000);
        set_mtime(dir / "nightly.zip", 3000);
        configure(dir);

        commands::server::ViewerOptions options;
        options.max_page_limit = 2;
        server::HttpOptions http_options;
        http_options.allowed_origins = {"http://viewer.test:3000"};
        start({}, options, http_options);
    }

    // The JSON answer, checked for status and content type.
    Value get(const std::string& target, unsigned status = 200) {
        HttpResult r = http_request(port, target);
        EXPECT_EQ(r.status, status) << target << ": " << r.body;
        EXPECT_EQ(r.headers[http::field::content_type], "application/json") << target;
        return commands::viewcore::parse_json(r.body);
    }

    // The id of the nightly run's section with that name.
    std::string section_id(const std::string& name) {
        const Value doc = get("/results/LOG0000003");
        for (const Value& script : doc.at("scripts").as_list())
            if (const Value* sections = script.as_map().find("sections"))
                for (const Value& s : sections->as_list())
                    if (s.at("section_name") == Value(name)) return std::string(s.at("id").as_string());
        ADD_FAILURE() << "no section " << name;
        return "";
    }
};

std::vector<std::string> ids(const Value& page) {
    std::vector<std::string> out;
    for (const Value& e : page.at("results").as_list()) out.push_back(std::string(e.at("result_id").as_string()) + ":" + std::string(e.at("status").as_string()));
    return out;
}

TEST_F(ViewerServerTest, ResultsPagesAreNewestFirstAndCapped) {
    Value page = get("/results");
    EXPECT_EQ(page.at("count"), Value(3));
    // The default limit of 10 is cut to the configured cap of 2.
    EXPECT_EQ(ids(page), (std::vector<std::string>{"LOG0000003:completed", "LOG0000002:completed"}));
    EXPECT_EQ(ids(get("/results?offset=2&limit=1")), (std::vector<std::string>{"LOG0000001:completed"}));
    EXPECT_EQ(get("/results?offset=2&limit=1").at("results").as_list()[0].at("archive_location"),
              Value((root / "archives" / "old" / "logs-only.zip").string()));
    EXPECT_EQ(ids(get("/results?offset=5&limit=2")), std::vector<std::string>{});

    struct Bad {
        std::string target;
        std::string detail;
    } bad[] = {
        {"/results?limit=ten", "limit must be an integer"},
        {"/results?limit=1.5", "limit must be an integer"},
        {"/results?offset=", "offset must be an integer"},
        {"/results?offset=99999999999999999999", "offset must be an integer"},
        {"/results?offset=-1", "offset must not be negative"},
        {"/results?limit=-1", "limit must not be negative"},
    };
    for (const auto& b : bad) EXPECT_EQ(get(b.target, 400), Value(Map{{"detail", b.detail}})) << b.target;
}

TEST_F(ViewerServerTest, ResultsDocumentAndUnknownResults) {
    const Value doc = get("/results/LOG0000003");
    EXPECT_EQ(doc.at("meta").at("suite_name"), Value("Nightly regression"));
    EXPECT_EQ(get("/results/LOG0000002").at("meta").at("job"), Value("smoke"));
    EXPECT_EQ(get("/results/LOG0000009", 404), Value(Map{{"detail", "Result LOG0000009 not found"}}));
    EXPECT_EQ(get("/results/LOG0000009/files", 404).at("detail"), Value("Result LOG0000009 not found"));
    EXPECT_EQ(get("/results/LOG0000009/sections/1", 404).at("detail"), Value("Result LOG0000009 not found"));
    // Only a task log: the placeholder document.
    const Value placeholder = get("/results/LOG0000001");
    EXPECT_EQ(placeholder.at("meta").at("result_format"), Value("raw"));
    EXPECT_EQ(placeholder.at("scripts"), Value(List{}));
    // No registered member at all: answered as the index lists it.
    const fs::path bare = root / "archives" / "bare.zip";
    write_zip(bare, {{"notes.txt", "nothing to read"}});
    const std::string bare_id = asio::post(ioc, asio::use_future([&] { return archives->add_archive(bare); })).get();
    EXPECT_EQ(get("/results/" + bare_id),
              Value(Map{{"result_id", bare_id}, {"archive_location", bare.string()}, {"status", "errored"}}));
    EXPECT_EQ(get("/results/" + bare_id + "/sections/1", 404).at("detail"), Value("Result bare.zip could not be parsed"));
    EXPECT_EQ(get("/results/LOG0000003/nothing", 404), Value(Map{{"detail", "Not Found"}}));
    EXPECT_EQ(get("/resultsfoo", 404), Value(Map{{"detail", "Not Found"}}));
}

TEST_F(ViewerServerTest, SectionRecordWithItsLogPage) {
    const std::string id = section_id("common_setup");
    const std::string log = read_file(fs::path(ZOLTO_TEST_DATA_DIR) / "runs" / "nightly" / "TaskLog.Task-1");

    const Value bytes = get("/results/LOG0000003/sections/" + id + "?offset=10&limit=100");
    EXPECT_EQ(bytes.at("section").at("section_name"), Value("common_setup"));
    EXPECT_EQ(bytes.at("logs").at("count"), Value(1800));
    EXPECT_EQ(bytes.at("logs").at("file_content"), Value(log.substr(210, 100)));

    const Value lines = get("/results/LOG0000003/sections/" + id + "?lines=1&offset=0&limit=2");
    const std::string text(lines.at("logs").at("file_content").as_string());
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << text;

    EXPECT_EQ(get("/results/LOG0000003/sections/" + id + "?lines=1&offset=1", 400).at("detail"),
              Value("offset and limit must be given together when lines=1"));
    EXPECT_EQ(get("/results/LOG0000003/sections/" + id + "?lines=yes", 400).at("detail"), Value("lines must be 0 or 1"));
    EXPECT_EQ(get("/results/LOG0000003/sections/" + id + "?offset=x", 400).at("detail"), Value("offset must be an integer"));
    EXPECT_EQ(get("/results/LOG0000003/sections/9999", 404).at("detail"), Value("Section 9999 not found in LOG0000003"));
}

// Section and file pages answer exactly the bytes an answer built from the
// section's record and the page read from the file gives, whichever way
// the page was read (at once or on the worker pool), and errors as before.
TEST_F(ViewerServerTest, PageAnswersAreExactlyTheRecordAndThePage) {
    namespace vc = commands::viewcore;
    const std::string id = section_id("common_setup");
    Value record;
    const Value doc = get("/results/LOG0000003");
    for (const Value& script : doc.at("scripts").as_list())
        if (const Value* sections = script.as_map().find("sections"))
            for (const Value& s : sections->as_list())
                if (s.at("id") == Value(id)) record = s;
    ASSERT_TRUE(record.is_map());
    const std::string log = (fs::path(ZOLTO_TEST_DATA_DIR) / "runs" / "nightly" / "TaskLog.Task-1").string();
    const std::int64_t start = record.at("log_start").as_int(), size = record.at("log_size").as_int();
    auto repaired = [](Value page) {
        page.at("file_content") = Value(vc::repair_utf8(page.at("file_content").as_string()));
        return page;
    };
    auto bytes = [&](std::int64_t offset, std::int64_t limit) {
        return vc::to_json(Map{{"section", record}, {"logs", repaired(vc::read_bytes_page(log, start, size, offset, limit))}});
    };
    auto lines = [&](std::int64_t offset, std::int64_t limit) {
        return vc::to_json(Map{{"section", record}, {"logs", repaired(vc::read_lines_page(log, offset, limit, start, size))}});
    };
    auto error = [](const std::string& detail) { return vc::to_json(Map{{"detail", detail}}); };
    const std::int64_t cap = commands::server::ViewerOptions{}.max_answer_bytes;
    const std::string section = "/results/LOG0000003/sections/" + id;
    const std::string file = "/results/LOG0000003/file?name=TaskLog.Task-1";
    const std::string whole = read_file(log);
    struct Case {
        std::string target;
        unsigned status;
        std::string body;
    } cases[] = {
        {section, 200, bytes(0, 1024 * 1024)},
        {section + "?offset=0&limit=100", 200, bytes(0, 100)},
        {section + "?offset=10&limit=100", 200, bytes(10, 100)},
        {section + "?offset=1790&limit=100", 200, bytes(1790, 100)},
        {section + "?offset=1800&limit=10", 200, bytes(1800, 10)},
        {section + "?offset=5000&limit=10", 200, bytes(5000, 10)},
        {section + "?limit=0", 200, bytes(0, cap + 1)},
        {section + "?offset=5&limit=0", 200, bytes(5, 0)},
        {section + "?lines=1", 200, lines(0, 10000)},
        {section + "?lines=1&offset=0&limit=2", 200, lines(0, 2)},
        {section + "?lines=1&offset=-2&limit=5", 200, lines(-2, 5)},
        {section + "?lines=1&offset=3&limit=-1", 200, lines(3, -1)},
        {section + "?offset=-1", 400, error("offset must not be negative")},
        {section + "?limit=-1", 400, error("limit must not be negative")},
        {section + "?limit=20000000", 400,
         error("The page would hold 20000000 bytes, more than an answer may hold (16777216): ask for a smaller page "
               "with offset and limit (lines=1 pages in lines)")},
        {section + "?lines=1&offset=1", 400, error("offset and limit must be given together when lines=1")},
        {file + "&offset=100&limit=50", 200, vc::to_json(repaired(vc::read_bytes_page(log, 0, -1, 100, 50)))},
        {file + "&offset=0&limit=1", 200, vc::to_json(repaired(vc::read_bytes_page(log, 0, -1, 0, 1)))},
        {file + "&lines=1&offset=2&limit=3", 200, vc::to_json(repaired(vc::read_lines_page(log, 2, 3)))},
        {file, 200, vc::to_json(Map{{"file_name", "TaskLog.Task-1"}, {"file_content", whole}, {"content_type", "text/plain"}})},
    };
    // Twice: the first read of a file may go to the pool, later ones are at once.
    for (int round = 0; round < 2; ++round) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.target);
            const HttpResult r = http_request(port, c.target);
            EXPECT_EQ(r.status, c.status);
            EXPECT_EQ(r.body, c.body);
        }
    }
}

TEST_F(ViewerServerTest, DeviceExecutionsAndOneExecutionsLog) {
    const std::string id = section_id("common_setup");
    const Value all = get("/results/LOG0000003/sections/" + id + "/executions");
    const List& list = all.as_list();
    ASSERT_EQ(list.size(), 4u);
    EXPECT_EQ(list[0].at("device"), Value("R1"));
    EXPECT_EQ(list[0].at("title"), Value("show version"));
    EXPECT_EQ(list[3].at("execute_type"), Value("ping"));

    const std::string execute_id(list[1].at("execute_id").as_string());
    const Value page = get("/results/LOG0000003/sections/" + id + "/executions/" + execute_id);
    const std::string text(page.at("file_content").as_string());
    EXPECT_NE(text.find("show ip interface brief"), std::string::npos) << text;
    EXPECT_NE(text.find("Gi0/1"), std::string::npos) << text;
    EXPECT_EQ(text.find("show version"), std::string::npos) << text;

    EXPECT_EQ(get("/results/LOG0000003/sections/" + id + "/executions/not-an-execution", 404).at("detail"),
              Value("Execution not-an-execution not found in section " + id));
}

TEST_F(ViewerServerTest, FilesAndFileWithTraversalRefused) {
    std::vector<std::string> names;
    const Value tree = get("/results/LOG0000003/files");
    for (const Value& e : tree.as_list()) names.emplace_back(e.at("file_name").as_string());
    EXPECT_EQ(names, (std::vector<std::string>{"Archive.log", "Provision.log", "results.json", "TaskLog.Task-1", "TaskLog.Task-2"}));

    const Value file = get("/results/LOG0000003/file?name=TaskLog.Task-2");
    EXPECT_NE(file.at("file_content").as_string().find("show bgp summary"), std::string::npos);
    const Value lines = get("/results/LOG0000003/file?name=TaskLog.Task-2&lines=1");
    EXPECT_TRUE(lines.at("file_content").is_list());

    struct Refused {
        std::string target;
        unsigned status;
    } refused[] = {
        {"/results/LOG0000003/file?name=../../../../etc/passwd", 400},
        {"/results/LOG0000003/file?name=%2e%2e%2f%2e%2e%2fetc%2fpasswd", 400},
        {"/results/LOG0000003/file?name=/etc/passwd", 400},
        {"/results/LOG0000003/file?name=sub/../../x", 400},
        {"/results/LOG0000003/file", 400},
        {"/results/LOG0000003/file?name=", 400},
        {"/results/LOG0000003/files?folder=..", 400},
        {"/results/LOG0000003/files?folder=/etc", 400},
        {"/results/LOG0000003/files?folder=%2e%2e/%2e%2e", 400},
        {"/results/LOG0000003/file?name=missing.log", 404},
        {"/results/LOG0000003/files?folder=missing", 404},
    };
    for (const auto& r : refused) {
        const Value v = get(r.target, r.status);
        EXPECT_TRUE(v.at("detail").is_string()) << r.target;
        EXPECT_EQ(v.at("detail").as_string().find("root:"), std::string::npos) << r.target;
    }
}

// Unpaged section logs answer a first page; pages and files over the
// answer cap fail naming the paging parameters, before anything big is
// read or sent; a file is paged like a section's log. Small limits stand
// in for the real ones.
class PagedViewerTest : public ServerEnv {
protected:
    void SetUp() override {
        ServerEnv::SetUp();
        auto members = sample_run("nightly");
        members["long.log"] = std::string(5000, 'x') + "\nshort\n";
        zip_at(root / "archives" / "run.zip", 1000, members);
        configure(root / "archives");
        commands::server::ViewerOptions options;
        options.default_page_bytes = 100;
        options.default_page_lines = 2;
        options.max_answer_bytes = 1000;
        start({}, options);
    }
    HttpResult get(const std::string& target) { return http_request(port, target); }
};

TEST_F(PagedViewerTest, DefaultPagesCapsAndFilePages) {
    // The section's id from the document as the index parses it, on the server's loop.
    auto document = [this]() -> asio::awaitable<Value> {
        auto parser = co_await archives->get_results("LOG0000001");
        co_return parser->results();
    };
    std::string section;
    const Value doc = asio::co_spawn(ioc, document, asio::use_future).get();
    // The cap bounds pages and files, not the run's document: that is answered whole.
    const HttpResult whole = get("/results/LOG0000001");
    EXPECT_EQ(whole.status, 200u) << whole.body;
    EXPECT_GT(whole.body.size(), 1000u);
    EXPECT_EQ(commands::viewcore::parse_json(whole.body), doc);
    for (const Value& script : doc.at("scripts").as_list())
        if (const Value* sections = script.as_map().find("sections"))
            for (const Value& s : sections->as_list())
                if (s.at("section_name") == Value("common_setup")) section = s.at("id").as_string();
    ASSERT_FALSE(section.empty());
    const std::string log = read_file(fs::path(ZOLTO_TEST_DATA_DIR) / "runs" / "nightly" / "TaskLog.Task-1");
    ASSERT_GT(log.size(), 1000u);
    const std::string base = "/results/LOG0000001/sections/" + section;
    const std::string file = "/results/LOG0000001/file?name=";
    struct Case {
        std::string target;
        unsigned status;
        std::int64_t content;  // bytes of the page's text, or lines with lines=1 (-1: not checked)
    } cases[] = {
        {base, 200, 100},
        {base + "?lines=1", 200, 2},
        {base + "?offset=10&limit=500", 200, 500},
        {base + "?offset=0&limit=0", 400, -1},
        {base + "?offset=0&limit=5000", 400, -1},
        {file + "TaskLog.Task-1", 400, -1},
        {file + "TaskLog.Task-1&offset=0&limit=100", 200, 100},
        {file + "TaskLog.Task-1&offset=0&limit=0", 400, -1},
        {file + "TaskLog.Task-1&lines=1&offset=1&limit=3", 200, 3},
        {file + "long.log&lines=1&offset=0&limit=1", 400, -1},
        {file + "long.log&lines=1&offset=1&limit=1", 200, 1},
        {file + "Provision.log", 200, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        const HttpResult r = get(c.target);
        ASSERT_EQ(r.status, c.status) << r.body;
        const Value v = commands::viewcore::parse_json(r.body);
        if (c.status == 400) {
            const std::string detail(v.at("detail").as_string());
            EXPECT_NE(detail.find("offset and limit"), std::string::npos) << detail;
            continue;
        }
        const Value& page = v.as_map().find("logs") ? v.at("logs") : v;
        const Value& content = page.at("file_content");
        if (c.content < 0) continue;
        const std::string text(content.as_string());
        if (c.target.find("lines=1") != std::string::npos) {
            EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), c.content) << text;
        } else {
            EXPECT_EQ(static_cast<std::int64_t>(text.size()), c.content);
        }
    }
    // A file page counts the whole file, so a viewer can page through it.
    const Value page = commands::viewcore::parse_json(get(file + "TaskLog.Task-1&offset=100&limit=50").body);
    EXPECT_EQ(page.at("count"), Value(static_cast<std::int64_t>(log.size())));
    EXPECT_EQ(page.at("file_content"), Value(log.substr(100, 50)));
}

// A run whose document is far bigger than the answer cap, and than what
// the sockets between server and client buffer: answered whole, from one
// text per parse that every answer shares, each connection taking it as
// fast as its client reads.
class BigDocumentTest : public ServerEnv {
protected:
    static constexpr std::size_t kPadding = 12 * 1024 * 1024;
    const std::int64_t saved_bound_ = commands::settings::MAX_PARSE_MEMORY;

    void SetUp() override {
        ServerEnv::SetUp();
        fs::create_directories(root / "archives");
        put('p');
        configure(root / "archives");
        commands::server::ViewerOptions options;
        options.max_answer_bytes = 1000;
        // A reader here pauses while the test does the rest of its work,
        // which a loaded machine under the sanitizers stretches past the
        // default 30 s; the timeout itself is tested with the HTTP server.
        server::HttpOptions http_options;
        http_options.write_timeout = std::chrono::minutes(10);
        start({}, options, http_options);
    }
    // The run, a plugin's description padded with `fill`, put in place under a new inode.
    void put(char fill) {
        auto members = sample_run("nightly");
        Value doc = commands::viewcore::parse_json(members["results.json"]);
        doc["report"]["plugins"]["pre"].as_list().front()["description"] = std::string(kPadding, fill);
        members["results.json"] = commands::viewcore::to_json(doc);
        const fs::path fresh = zip_at(root / "fresh.zip", 1000, members);
        fs::rename(fresh, root / "archives" / "run.zip");
    }
    // The text the archive keeps of the run's document now.
    std::shared_ptr<const std::string> kept_text() {
        const commands::archive::Document made =
            asio::co_spawn(ioc, archives->document("LOG0000001"), asio::use_future).get();
        EXPECT_TRUE(made.text) << "not made whole";
        return made.text;
    }
    // The fill of a whole document's padding.
    static char fill_of(std::string_view body) {
        EXPECT_GT(body.size(), kPadding);
        EXPECT_NO_THROW(commands::viewcore::parse_json(body));
        for (char fill : {'p', 'q'})
            if (body.find(std::string(kPadding, fill)) != body.npos) return fill;
        return '\0';
    }
    void TearDown() override {
        ServerEnv::TearDown();
        commands::settings::MAX_PARSE_MEMORY = saved_bound_;
    }
    template <class Fn>
    auto on_loop(Fn fn) {
        return asio::post(ioc, asio::use_future(std::move(fn))).get();
    }
    // The run's document as the server sends it with room to spare; then
    // the run parsed and held alone, and a bound with room for it and not
    // for its text beside it, so its document is sent from a file.
    std::string bound_without_room_for_the_text() {
        const std::string whole = *kept_text();
        on_loop([this] { archives->archive_index.find("LOG0000001")->get()->let_go_of_run(); });
        auto parsed = asio::co_spawn(ioc, archives->get_results("LOG0000001"), asio::use_future).get();
        EXPECT_NE(parsed, nullptr);
        parsed.reset();
        const std::int64_t run_bytes = commands::viewcore::ParseMemory::shared().used();
        EXPECT_GT(run_bytes, 0);
        commands::settings::MAX_PARSE_MEMORY = run_bytes + static_cast<std::int64_t>(kPadding / 2);
        return whole;
    }
    // Asked on a thread of its own, so the test can bound its wait.
    std::future<HttpResult> ask(std::string target) {
        return std::async(std::launch::async, [this, target] { return http_request(port, target); });
    }
    // Waits, boundedly, for the weak reference to expire.
    static bool expires(const std::weak_ptr<const std::string>& text) {
        for (int i = 0; i < 500 && !text.expired(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return text.expired();
    }
};

// Asks for the run's document on a connection that reads only as much as
// the test asks for, through a small receive buffer.
class SlowReader {
public:
    explicit SlowReader(unsigned short port) {
        socket_.open(asio::ip::tcp::v4());
        socket_.set_option(asio::socket_base::receive_buffer_size(16 * 1024));
        socket_.connect({asio::ip::make_address("127.0.0.1"), port});
        const std::string_view req = "GET /results/LOG0000001 HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
        asio::write(socket_, asio::buffer(req));
    }
    std::string read(std::size_t n) {
        std::string out(n, '\0');
        asio::read(socket_, asio::buffer(out));
        return out;
    }
    // Up to the end of the answer (the server closes after it).
    std::string read_rest() {
        std::string out;
        boost::system::error_code ec;
        asio::read(socket_, asio::dynamic_buffer(out), ec);
        EXPECT_EQ(ec, asio::error::eof);
        return out;
    }

private:
    asio::io_context ctx_;
    asio::ip::tcp::socket socket_{ctx_};
};

TEST_F(BigDocumentTest, TwentyAnswersAtOnceShareOneText) {
    server::Router router;
    viewer->add_routes(router);
    // Twenty viewers open the run at once (and one asks for the header only):
    // all handled concurrently on the server's loop.
    std::vector<server::Request> requests(20, server::Request{http::verb::get, "/results/LOG0000001", 11});
    requests.push_back(server::Request{http::verb::head, "/results/LOG0000001", 11});
    auto spawn_all = [&] {
        std::vector<std::future<server::Response>> out;
        for (const server::Request& req : requests) out.push_back(asio::co_spawn(ioc, router.handle(req), asio::use_future));
        return out;
    };
    std::vector<std::future<server::Response>> pending = asio::post(ioc, asio::use_future(spawn_all)).get();
    std::vector<server::Response> answers;
    for (auto& f : pending) answers.push_back(f.get());

    const std::shared_ptr<const std::string> text = kept_text();
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(fill_of(*text), 'p');
    for (std::size_t i = 0; i + 1 < answers.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(answers[i].result(), http::status::ok);
        EXPECT_EQ(answers[i][http::field::content_type], "application/json");
        // The very text the archive keeps: no answer made a copy.
        EXPECT_EQ(answers[i].body().shared().get(), text.get());
        EXPECT_EQ(answers[i][http::field::content_length], std::to_string(text->size()));
    }
    const server::Response& head = answers.back();
    EXPECT_EQ(head.result(), http::status::ok);
    EXPECT_TRUE(head.body().empty());
    EXPECT_EQ(head[http::field::content_length], std::to_string(text->size()));
    // One parse served them all.
    commands::archive::Archive* archive = asio::co_spawn(ioc, archives->get_archive("LOG0000001"), asio::use_future).get();
    EXPECT_EQ(archive->parses_started(), 1u);
}

TEST_F(BigDocumentTest, AStreamKeepsItsTextThroughAReparseAndLetsGoWhenItsClientLeaves) {
    std::weak_ptr<const std::string> old = kept_text();
    // A viewer opens the run and reads only the start: the rest waits on the server.
    SlowReader slow(port);
    const std::string start = slow.read(64 * 1024);
    ASSERT_TRUE(start.starts_with("HTTP/1.1 200 OK")) << start.substr(0, 200);

    // The zip is replaced meanwhile: others get the new run, the stream under
    // way keeps the text it began with (the archive has let go of it).
    put('q');
    const HttpResult fresh = http_request(port, "/results/LOG0000001");
    ASSERT_EQ(fresh.status, 200u);
    EXPECT_EQ(fill_of(fresh.body), 'q');
    EXPECT_FALSE(old.expired());

    // A viewer that leaves mid-answer: its reference goes with its connection.
    std::weak_ptr<const std::string> current = kept_text();
    {
        SlowReader leaving(port);
        leaving.read(64 * 1024);
    }
    asio::post(ioc, asio::use_future([this] {
        archives->archive_index.find("LOG0000001")->get()->let_go_of_run();
    })).get();
    EXPECT_TRUE(expires(current));
    EXPECT_EQ(fill_of(http_request(port, "/results/LOG0000001").body), 'q');

    // The first viewer reads on and gets the old run whole.
    const std::string answer = start + slow.read_rest();
    const std::size_t body = answer.find("\r\n\r\n");
    ASSERT_NE(body, std::string::npos);
    EXPECT_EQ(fill_of(std::string_view(answer).substr(body + 4)), 'p');
    EXPECT_TRUE(expires(old));
}

// A run whose parse fits the bound but whose document's text does not fit
// beside it is served whole all the same, from a file written once from
// the run and sent with its length (before: 400, "Writing the document ...
// takes more memory than the parse memory bound"); later asks and HEAD are
// answered from that file, with no parse.
TEST_F(BigDocumentTest, ARunThatParsesUnderTheBoundOpensUnderIt) {
    const std::string whole = bound_without_room_for_the_text();
    commands::archive::Archive* archive =
        asio::co_spawn(ioc, archives->get_archive("LOG0000001"), asio::use_future).get();
    const std::uint64_t before = archive->parses_started();
    // The file is written from the run the archive holds: the ask parses nothing.
    ASSERT_TRUE(on_loop([archive] { return archive->results() != nullptr; }));
    const HttpResult r = http_request(port, "/results/LOG0000001");
    EXPECT_EQ(r.status, 200u) << r.body.substr(0, 300);
    EXPECT_EQ(r.headers[http::field::transfer_encoding], "");
    EXPECT_EQ(r.headers[http::field::content_length], std::to_string(whole.size()));
    EXPECT_EQ(r.headers[http::field::content_type], "application/json");
    EXPECT_TRUE(r.body == whole) << r.body.size() << " bytes, " << whole.size() << " expected";
    const std::uint64_t parses = archive->parses_started();
    EXPECT_EQ(parses - before, 0u);
    const HttpResult head = http_request(port, "/results/LOG0000001", http::verb::head);
    EXPECT_EQ(head.status, 200u);
    EXPECT_TRUE(head.body.empty());
    EXPECT_EQ(head.headers[http::field::content_length], std::to_string(whole.size()));
    const HttpResult again = http_request(port, "/results/LOG0000001");
    EXPECT_TRUE(again.body == whole);
    EXPECT_EQ(archive->parses_started(), parses);
}

// A reader that stops reading a document sent from a file holds a
// descriptor and nothing of the run: meanwhile the run's sections, its
// document again and another run's sections are answered, and once the
// archives let go of their runs no room stays counted for the reader.
// (Before, the reader held the run while it was written to it, and a
// section of the run parsed it again and waited for that room.)
TEST_F(BigDocumentTest, AReaderThatStopsHoldsNoRunNorRoom) {
    fs::copy_file(fs::path(ZOLTO_TEST_DATA_DIR) / "archives" / "smoke.zip", root / "archives" / "smoke.zip");
    on_loop([this] { archives->index_archives(); });
    const std::string whole = bound_without_room_for_the_text();
    SlowReader stalled(port);
    const std::string start = stalled.read(64 * 1024);
    ASSERT_TRUE(start.starts_with("HTTP/1.1 200 OK")) << start.substr(0, 200);
    std::future<HttpResult> section = ask("/results/LOG0000001/sections/7?offset=0&limit=10");
    std::future<HttpResult> other = ask("/results/LOG0000002/sections/1?offset=0&limit=10");
    std::future<HttpResult> again = ask("/results/LOG0000001");
    for (auto* answer : {&section, &other, &again}) {
        ASSERT_EQ(answer->wait_for(std::chrono::minutes(2)), std::future_status::ready) << "never answered";
        EXPECT_EQ(answer->get().status, 200u);
    }
    on_loop([this] {
        for (std::size_t i = 0; i < archives->archive_index.size(); ++i) archives->archive_index[i].second->let_go_of_run();
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (commands::viewcore::ParseMemory::shared().used() > 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(commands::viewcore::ParseMemory::shared().used(), 0);
    const std::string answer = start + stalled.read_rest();
    EXPECT_TRUE(answer.ends_with("\r\n\r\n" + whole)) << answer.size();
}

// A run replaced while its file is sent: that answer stays whole (the old
// file, removed meanwhile), and the next ask gets the new run.
TEST_F(BigDocumentTest, AFileBeingSentStaysWholeWhenItsRunIsReplaced) {
    bound_without_room_for_the_text();
    SlowReader slow(port);
    const std::string start = slow.read(64 * 1024);
    ASSERT_TRUE(start.starts_with("HTTP/1.1 200 OK")) << start.substr(0, 200);
    EXPECT_EQ(commands::archive::DocumentFiles::shared().count(), 1u);
    put('q');
    // Room to parse the new run, whose text is then held whole.
    commands::settings::MAX_PARSE_MEMORY = saved_bound_;
    const HttpResult fresh = http_request(port, "/results/LOG0000001");
    ASSERT_EQ(fresh.status, 200u);
    EXPECT_EQ(fill_of(fresh.body), 'q');
    // The old run's file is gone from the folder; the reader still reads it.
    EXPECT_EQ(commands::archive::DocumentFiles::shared().count(), 0u);
    const std::string answer = start + slow.read_rest();
    const std::size_t body = answer.find("\r\n\r\n");
    ASSERT_NE(body, std::string::npos);
    EXPECT_EQ(fill_of(std::string_view(answer).substr(body + 4)), 'p');
}

// A zip deleted, turned into a directory, truncated or replaced while
// served: the list, the document, the sections and the files all answer
// from what is on disk now, never from the old extraction or parse.
TEST_F(ViewerServerTest, ChangedZipIsSeenAlikeByEveryRoute) {
    const fs::path zip = root / "archives" / "nightly.zip";
    const fs::path samples = fs::path(ZOLTO_TEST_DATA_DIR) / "archives";
    // Put in place under a new inode, as a copy over the old name would be.
    auto put = [&](const fs::path& from) {
        const fs::path fresh = root / "fresh.zip";
        fs::copy_file(from, fresh, fs::copy_options::overwrite_existing);
        set_mtime(fresh, 3000);
        fs::remove_all(zip);
        fs::rename(fresh, zip);
    };
    struct Case {
        const char* name;
        std::function<void()> change;
        const char* listed;      // the list's status of the run
        unsigned document;       // the document's status
        unsigned section, file;  // a section's and a file's status
    } cases[] = {
        {"deleted", [&] { fs::remove(zip); }, "errored", 404, 404, 404},
        {"directory", [&] { fs::remove(zip); fs::create_directory(zip); }, "errored", 404, 404, 404},
        {"truncated", [&] { fs::resize_file(zip, fs::file_size(zip) / 2); }, "errored", 200, 404, 0},
        // Section ids are positions: the new run may have one of that id (0: not checked).
        {"replaced", [&] { put(samples / "smoke.zip"); }, "completed", 200, 0, 200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        put(samples / "nightly.zip");
        const std::string section = section_id("common_setup");
        get("/results/LOG0000003/sections/" + section + "?offset=0&limit=10");
        get("/results/LOG0000003/file?name=TaskLog.Task-2");
        c.change();

        const Value page = get("/results?offset=0&limit=1");
        EXPECT_EQ(page.at("results").as_list()[0].at("status"), Value(c.listed));
        HttpResult doc = http_request(port, "/results/LOG0000003");
        EXPECT_EQ(doc.status, c.document) << doc.body;
        if (c.document == 200 && std::string(c.listed) == "errored") {
            EXPECT_EQ(commands::viewcore::parse_json(doc.body).at("status"), Value("errored"));
        }
        const unsigned section_status = http_request(port, "/results/LOG0000003/sections/" + section + "?offset=0&limit=10").status;
        if (c.section != 0) {
            EXPECT_EQ(section_status, c.section);
        }
        HttpResult file = http_request(port, "/results/LOG0000003/file?name=TaskLog.Task-2");
        if (c.file != 0) {
            EXPECT_EQ(file.status, c.file) << file.body;
        } else {
            EXPECT_NE(file.status, 200u) << file.body;
        }
    }
    // The replacement is the run now, in its document and its files.
    EXPECT_EQ(get("/results/LOG0000003").at("meta").at("job"), Value("smoke"));
    EXPECT_EQ(get("/results?offset=0&limit=1").at("results").as_list()[0].at("job"), Value("smoke"));
    const Value tree = get("/results/LOG0000003/files");
    std::vector<std::string> names;
    for (const Value& e : tree.as_list()) names.emplace_back(e.at("file_name").as_string());
    EXPECT_NE(std::find(names.begin(), names.end(), "results.yaml"), names.end());
    EXPECT_EQ(std::find(names.begin(), names.end(), "results.json"), names.end());
}

// Stands in for the robot parser: a robot run's document with one
// testscript record, whose log is the run's robot messages.
class RobotStandIn : public commands::parser::parsercore::BaseResultsParser {
public:
    using BaseResultsParser::BaseResultsParser;
    void build_results() override {
        List sections{Map{{"id", "1"}, {"section_type", "testscript"}, {"section_name", "suite"}, {"log_file", ""}}};
        results() = Map{{"meta", Map{{"result_format", "robot"}, {"exec_host", ""}, {"job", "robot"}}},
                        {"scripts", List{Map{{"meta", Map{{"task_id", "suite"}}}, {"sections", sections}}}},
                        {"summary", Map{{"total_tasks", 0}}}};
    }
};

// A robot section asked for without a limit answers its first page of
// messages rather than none; an asked limit still holds.
TEST_F(ViewerServerTest, RobotSectionsGetADefaultPage) {
    std::string xml = "<robot><suite><test id=\"t\"><kw name=\"k\">";
    for (int i = 0; i < 1200; ++i) xml += "<msg timestamp=\"ts\" level=\"INFO\">m" + std::to_string(i) + "</msg>";
    xml += "</kw></test></suite></robot>";
    const fs::path zip = root / "robot.zip";
    tests::support::ZipBuilder(zip).file("output.xml", xml).close();
    auto& registry = commands::parser::FILE2PARSER;
    const auto saved = registry;
    registry.insert(registry.begin(), {"output.xml", commands::parser::ParserClass::of<RobotStandIn>("RobotStandIn")});
    std::promise<std::string> added;
    asio::post(ioc, [&] { added.set_value(archives->add_archive(zip)); });
    const std::string id = added.get_future().get();

    struct Case {
        std::string query;
        std::int64_t first, size;
    } cases[] = {{"", 0, 1000}, {"?limit=5", 0, 5}, {"?offset=1190", 1190, 10}, {"?offset=3&limit=-1", 3, 1197}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        const Value logs = get("/results/" + id + "/sections/1" + c.query).at("logs");
        EXPECT_EQ(logs.at("count"), Value(1200));
        const List& messages = logs.at("file_content").as_list();
        ASSERT_EQ(static_cast<std::int64_t>(messages.size()), c.size);
        EXPECT_EQ(messages.front(), Value(List{"ts", "INFO", "m" + std::to_string(c.first)}));
    }
    registry = saved;
}

// Several clients ask a run's sections, documents and list pages at once
// under a bound so tight that the kept runs are let go of all the time,
// while parses of one run overlap: every answer is whole and the server
// stays up.
TEST_F(ViewerServerTest, ClientsOnSectionPagesUnderATightBoundAreAllServed) {
    const std::string section = section_id("common_setup");
    ASSERT_FALSE(section.empty());
    const std::int64_t one_run = commands::viewcore::ParseMemory::shared().used();
    ASSERT_GT(one_run, 0);
    struct Restore {
        std::int64_t saved = commands::settings::MAX_PARSE_MEMORY;
        ~Restore() { commands::settings::MAX_PARSE_MEMORY = saved; }
    } restore;
    // Kept runs get half: about one run, so every other request lets one go.
    commands::settings::MAX_PARSE_MEMORY = 2 * one_run + one_run / 2;
    const std::vector<std::string> targets = {"/results/LOG0000003/sections/" + section, "/results/LOG0000002",
                                              "/results/LOG0000003/sections/" + section + "?offset=0&limit=5",
                                              "/results?offset=0&limit=2", "/results/LOG0000003"};
    std::atomic<int> failures{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < 4; ++c)
        clients.emplace_back([&, c] {
            for (int k = 0; k < 40; ++k) {
                const std::string& target = targets[static_cast<std::size_t>(c + k) % targets.size()];
                const HttpResult r = http_request(port, target);
                if (r.status != 200 || r.body.find("\"errored\"") != std::string::npos) {
                    if (failures++ < 5) ADD_FAILURE() << target << ": " << r.status << " " << r.body.substr(0, 200);
                }
            }
        });
    for (auto& client : clients) client.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(get("/results?offset=0&limit=2").at("count"), Value(3));
}

// A task log named twice in a zip is served as its last copy, as the
// listing sizes it, whole or as lines: its name's suffix is a task's name.
TEST_F(ViewerServerTest, ATaskLogNamedTwiceIsServedAsItsLastCopy) {
    const std::string second = "second task log\n";
    const fs::path zip = root / "elsewhere" / "twice.zip";
    tests::support::ZipBuilder builder(zip);
    for (const auto& [name, content] : sample_run("nightly")) builder.file(name, content);
    builder.file("TaskLog.a", "first task log\n", false).file("TaskLog.z", second, false).close();
    tests::support::rename_members(zip, "TaskLog.z", "TaskLog.a");
    const std::string id = asio::post(ioc, asio::use_future([&] { return archives->add_archive(zip); })).get();

    const Value tree = get("/results/" + id + "/files");
    for (const Value& e : tree.as_list())
        if (e.at("file_name") == Value("TaskLog.a")) {
            EXPECT_EQ(e.at("file_size"), Value(static_cast<std::int64_t>(second.size())));
        }
    const std::string file = "/results/" + id + "/file?name=TaskLog.a";
    EXPECT_EQ(get(file).at("file_content"), Value(second));
    EXPECT_EQ(get(file + "&lines=1").at("file_content"), Value(List{second}));
    EXPECT_EQ(get(file + "&offset=0&limit=100").at("file_content"), Value(second));
}

TEST_F(ViewerServerTest, ErrorKindsMapToStatusesInOneTable) {
    // LOG0000004: the nightly run without its first task log and with a folder.
    auto members = sample_run("nightly");
    members.erase("TaskLog.Task-1");
    members["logs/inner.log"] = "inner\n";
    const fs::path crafted = zip_at(root / "elsewhere" / "crafted.zip", 4000, members);
    asio::post(ioc, asio::use_future([&] { return archives->add_archive(crafted); })).get();
    const std::string id = section_id("common_setup");
    const std::string sections = "/results/LOG0000003/sections/" + id;

    struct Case {
        std::string target;
        unsigned status;
        std::string detail;  // empty: any text
    } cases[] = {
        {sections + "?offset=-5&limit=10", 400, "offset must not be negative"},
        {sections + "?offset=0&limit=-1", 400, "limit must not be negative"},
        {sections + "?lines=1&offset=1", 400, "offset and limit must be given together when lines=1"},
        {sections + "?offset=x", 400, "offset must be an integer"},
        {"/results/LOG0000004/sections/" + id, 404, "No such file or directory: 'TaskLog.Task-1'"},
        {"/results/LOG0000004/sections/" + id + "/executions", 404, "No such file or directory: 'TaskLog.Task-1'"},
        {"/results/LOG0000003/files?folder=results.json", 400, "Not a directory: 'results.json'"},
        {"/results/LOG0000004/file?name=logs", 400, "Is a directory: 'logs'"},
        {"/results/LOG0000004/file?name=missing.log", 404, ""},
        {"/results/LOG0000004/files?folder=missing", 404, "No such file or directory: 'missing'"},
        // Paths inside the run are named from the run's top, never the working folder's name.
        {"/results/LOG0000004/file?name=.", 400, "Is a directory: '.'"},
        {"/results/LOG0000004/file?name=logs/..", 400, "Is a directory: '.'"},
        {"/results/LOG0000004/files?folder=logs/missing", 404, "No such file or directory: 'logs/missing'"},
        {"/results/LOG0000004/files?folder=logs/inner.log", 400, "Not a directory: 'logs/inner.log'"},
        {"/results/LOG0000001/sections/1", 404, "Section 1 not found in LOG0000001"},
        {"/results/LOG0000009", 404, "Result LOG0000009 not found"},
        {sections + "/executions/nope", 404, "Execution nope not found in section " + id},
        {"/results/LOG0000003/sections/9999", 404, "Section 9999 not found in LOG0000003"},
        {"/results/LOG0000003/files?folder=..", 400, ""},
        {"/results/LOG0000003/nothing", 404, "Not Found"},
        {"/results/LOG0000003?limit=1", 200, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        HttpResult r = http_request(port, c.target);
        EXPECT_EQ(r.status, c.status) << r.body;
        const Value v = commands::viewcore::parse_json(r.body);
        if (c.status != 200) {
            EXPECT_TRUE(v.at("detail").is_string());
            if (!c.detail.empty()) {
                EXPECT_EQ(v.at("detail"), Value(c.detail));
            }
            // Never where the server keeps its files.
            EXPECT_EQ(r.body.find("/tmp"), std::string::npos) << r.body;
            EXPECT_EQ(r.body.find(commands::archive::TEMP_DIR_PREFIX), std::string::npos) << r.body;
            EXPECT_EQ(r.body.find(root.string()), std::string::npos) << r.body;
        }
    }
}

TEST(ErrorTableTest, EveryKindHasItsStatus) {
    using commands::server::error_status;
    namespace cmd = commands;
    struct Case {
        std::exception_ptr failure;
        unsigned status;
    } cases[] = {
        {std::make_exception_ptr(cmd::viewcore::NotFoundError("x")), 404},
        {std::make_exception_ptr(cmd::viewcore::FileNotFoundError("/w/a.log")), 404},
        {std::make_exception_ptr(cmd::viewcore::ParseError("x")), 404},
        {std::make_exception_ptr(cmd::viewcore::ValueError("x")), 400},
        // The server's own limit, though a ValueError: asked again later it may be served.
        {std::make_exception_ptr(cmd::viewcore::ParseMemoryError("x")), 503},
        // No working directory to be had (the temporary-files folder gone), a full disk: the same.
        {std::make_exception_ptr(cmd::viewcore::UnavailableError("x")), 503},
        {std::make_exception_ptr(cmd::viewcore::FileError(ENOSPC, "/w/a")), 503},
        {std::make_exception_ptr(cmd::viewcore::TypeError("x")), 400},
        {std::make_exception_ptr(cmd::viewcore::FileError(ENOTDIR, "/w/a")), 400},
        {std::make_exception_ptr(cmd::viewcore::FileError(EISDIR, "/w/a")), 400},
        {std::make_exception_ptr(cmd::viewcore::FileError(EACCES, "/w/a")), 500},
        {std::make_exception_ptr(cmd::viewcore::KeyError("k")), 500},
        {std::make_exception_ptr(cmd::viewcore::Error("x")), 500},
        {std::make_exception_ptr(std::runtime_error("x")), 500},
        {std::make_exception_ptr(server::HttpError(http::status::method_not_allowed, "x")), 405},
        {std::make_exception_ptr(42), 500},
    };
    for (const auto& c : cases) {
        const auto answer = error_status(c.failure);
        SCOPED_TRACE(answer.detail);
        EXPECT_EQ(static_cast<unsigned>(answer.status), c.status);
    }
    EXPECT_EQ(error_status(std::make_exception_ptr(cmd::viewcore::FileNotFoundError("/tmp/zolto.logviewer.x/a.log"))).detail,
              "No such file or directory: 'a.log'");
    // A library's system error: its message, without where in the library it arose.
    static constexpr boost::source_location where = BOOST_CURRENT_LOCATION;
    const boost::system::error_code reset(ECONNRESET, boost::system::system_category(), &where);
    EXPECT_EQ(error_status(std::make_exception_ptr(boost::system::system_error(reset, "read"))).detail,
              "read: Connection reset by peer");
    // Under the run's working directory: the path inside the run.
    struct Shown {
        std::string path, run_dir, detail;
    } shown[] = {
        {"/tmp/zolto.logviewer.x/logs/a.log", "/tmp/zolto.logviewer.x", "No such file or directory: 'logs/a.log'"},
        {"/tmp/zolto.logviewer.x", "/tmp/zolto.logviewer.x", "No such file or directory: '.'"},
        {"/tmp/zolto.logviewer.xy/a.log", "/tmp/zolto.logviewer.x", "No such file or directory: 'a.log'"},
        {"/srv/runs/run.zip", "/tmp/zolto.logviewer.x", "No such file or directory: 'run.zip'"},
    };
    for (const auto& c : shown)
        EXPECT_EQ(error_status(std::make_exception_ptr(cmd::viewcore::FileNotFoundError(c.path)), c.run_dir).detail,
                  c.detail)
            << c.path;
    EXPECT_EQ(commands::server::scrub_paths("Result /srv/runs/a.zip could not be parsed ('/tmp/w/x/')"),
              "Result a.zip could not be parsed ('x/')");
}

TEST_F(ViewerServerTest, MethodsAndCrossOriginHeaders) {
    HttpResult post = http_request(port, "/results", http::verb::post);
    EXPECT_EQ(post.status, 405u);
    EXPECT_EQ(post.headers[http::field::allow], "GET, HEAD");
    EXPECT_EQ(commands::viewcore::parse_json(post.body), Value(Map{{"detail", "Method Not Allowed"}}));

    HttpResult head = http_request(port, "/results/LOG0000003", http::verb::head);
    EXPECT_EQ(head.status, 200u);
    EXPECT_TRUE(head.body.empty());

    HttpResult plain = http_request(port, "/results?limit=1", http::verb::get, {{http::field::origin, "http://evil.test"}});
    EXPECT_EQ(plain.status, 200u);
    EXPECT_EQ(plain.headers.count(http::field::access_control_allow_origin), 0u);
    HttpResult allowed =
        http_request(port, "/results?limit=1", http::verb::get, {{http::field::origin, "http://viewer.test:3000"}});
    EXPECT_EQ(allowed.headers[http::field::access_control_allow_origin], "http://viewer.test:3000");
    EXPECT_EQ(allowed.headers[http::field::vary], "Origin");
}

TEST_F(ViewerServerTest, HandlerIsAPlainFunctionOfTheRequest) {
    // No connection: the request goes straight to the handler on the loop.
    server::Request req{http::verb::get, "/results/LOG0000003/sections/" + section_id("common_setup") + "?offset=0&limit=5", 10};
    req.keep_alive(false);
    server::Router router;
    viewer->add_routes(router);
    server::Response res = asio::co_spawn(ioc, router.handle(req), asio::use_future).get();
    EXPECT_EQ(res.result(), http::status::ok);
    EXPECT_EQ(res.version(), 10u);
    EXPECT_FALSE(res.keep_alive());
    EXPECT_EQ(commands::viewcore::parse_json(res.body()).at("logs").at("count"), Value(1800));
    EXPECT_EQ(res[http::field::content_length], std::to_string(res.body().size()));
}

// The server as `--unzip-dir U --result-store` runs it: kept working
// directories under U and a results cache in each.
class KeptDirectoriesTest : public ServerEnv {
protected:
    void SetUp() override {
        ServerEnv::SetUp();
        const fs::path samples = fs::path(ZOLTO_TEST_DATA_DIR) / "archives";
        // Two archives of one stem in two roots, and a name with no stem of its own.
        fs::create_directories(shared_root());
        fs::create_directories(user_root() / "deep");
        fs::copy_file(samples / "nightly.zip", shared_root() / "run.zip");
        fs::copy_file(samples / "smoke.zip", user_root() / "deep" / "run.zip");
        fs::copy_file(samples / "smoke.zip", shared_root() / "...zip");
        set_mtime(shared_root() / "run.zip", 1000);
        set_mtime(user_root() / "deep" / "run.zip", 2000);
        set_mtime(shared_root() / "...zip", 3000);
        unzip = root / "unzip";
        fs::create_directories(unzip);
    }
    void start() {
        commands::archiveindex::ArchiveManager::Options options;
        options.unzip_dir = unzip;
        options.result_store = true;
        ServerEnv::start(options);
    }
    Value get(const std::string& target) {
        HttpResult r = http_request(port, target);
        EXPECT_EQ(r.status, 200u) << target << ": " << r.body;
        return commands::viewcore::parse_json(r.body);
    }
    std::vector<std::string> files(const std::string& id) {
        std::vector<std::string> names;
        const Value tree = get("/results/" + id + "/files");
        for (const Value& e : tree.as_list()) names.emplace_back(e.at("file_name").as_string());
        return names;
    }

    fs::path unzip;
};

TEST_F(KeptDirectoriesTest, SameStemArchivesAreEachServedWithTheirOwnRunAndFiles) {
    for (int pass = 0; pass < 2; ++pass) {  // the second pass is a new server over the caches
        SCOPED_TRACE(pass);
        start();
        const Value page = get("/results");
        EXPECT_EQ(page.at("count"), Value(2));  // "...zip" is left out
        std::map<std::string, std::string> job_by_location;
        for (const Value& e : page.at("results").as_list()) {
            EXPECT_EQ(e.at("status"), Value("completed"));
            job_by_location[std::string(e.at("archive_location").as_string())] = std::string(e.at("job").as_string());
        }
        EXPECT_EQ(job_by_location, (std::map<std::string, std::string>{
                                       {(shared_root() / "run.zip").string(), "nightly"},
                                       {(user_root() / "deep" / "run.zip").string(), "smoke"}}));
        EXPECT_EQ(get("/results/LOG0000001").at("meta").at("suite_name"), Value("Nightly regression"));
        EXPECT_EQ(get("/results/LOG0000002").at("meta").at("job"), Value("smoke"));
        const auto nightly = files("LOG0000001");
        const auto smoke = files("LOG0000002");
        EXPECT_NE(std::find(nightly.begin(), nightly.end(), "results.json"), nightly.end());
        EXPECT_EQ(std::find(nightly.begin(), nightly.end(), "results.yaml"), nightly.end());
        EXPECT_NE(std::find(smoke.begin(), smoke.end(), "results.yaml"), smoke.end());
        EXPECT_EQ(std::find(smoke.begin(), smoke.end(), "results.json"), smoke.end());
        stop();
    }
    // Two working directories, each with its cache, and nothing beside or above them.
    std::vector<std::string> dirs;
    for (const auto& e : fs::directory_iterator(unzip)) {
        dirs.push_back(e.path().filename().string());
        EXPECT_TRUE(fs::exists(e.path() / commands::settings::CACHED_RESULT_FILE)) << e.path();
    }
    std::sort(dirs.begin(), dirs.end());
    ASSERT_EQ(dirs.size(), 2u) << testing::PrintToString(dirs);
    EXPECT_EQ(dirs[0], "run");
    EXPECT_TRUE(dirs[1].starts_with("run-")) << dirs[1];
    for (const auto& e : fs::directory_iterator(root)) EXPECT_NE(e.path().extension(), ".zipstamp") << e.path();
    EXPECT_TRUE(std::any_of(capture->messages.begin(), capture->messages.end(),
                            [](const std::string& m) { return m.find("...zip left out") != std::string::npos; }));
}

// Kept run folders hold the server's own files beside the run's: the stamp
// and flags (as a stopped server may leave them) are neither listed nor
// served, and a link planted there is a file or folder that is not there,
// to the listing as to every read.
TEST_F(KeptDirectoriesTest, OwnFilesAndPlantedLinksAreNotThere) {
    start();
    const Value page = get("/results");
    commands::archive::Archive* archive =
        asio::co_spawn(ioc, archives->get_archive("LOG0000001"), asio::use_future).get();
    const fs::path dir = asio::post(ioc, asio::use_future([archive] { return archive->dir(); })).get();
    ASSERT_TRUE(fs::exists(dir / ".zipstamp"));
    for (const std::string flag : {".parsing", ".archives"}) tests::support::write_file(dir / flag, "");
    const fs::path outside = root / "outside";
    tests::support::write_file(outside / "secret.log", "outside content\n");
    fs::create_symlink(outside / "secret.log", dir / "planted.log");
    fs::create_directory_symlink(outside, dir / "planted");
    // Over the whole-file cap: not sized through the link either.
    tests::support::write_file(outside / "big.log", "");
    fs::resize_file(outside / "big.log", commands::server::ViewerOptions{}.max_answer_bytes + 1);
    fs::create_symlink(outside / "big.log", dir / "big.log");

    const auto names = files("LOG0000001");
    EXPECT_NE(std::find(names.begin(), names.end(), commands::settings::CACHED_RESULT_FILE), names.end());
    for (const std::string own : {".zipstamp", ".parsing", ".archives", "planted.log", "planted", "big.log"}) {
        EXPECT_EQ(std::find(names.begin(), names.end(), own), names.end()) << own;
    }
    const std::string file = "/results/LOG0000001/file?name=", folder = "/results/LOG0000001/files?folder=";
    for (const std::string target :
         {file + ".zipstamp", file + ".zipstamp&lines=1", file + ".zipstamp&offset=0&limit=100", file + ".parsing",
          file + ".archives", folder + ".zipstamp", file + "planted.log",
          file + "planted.log&lines=1&offset=0&limit=5", file + "planted/secret.log", file + "big.log",
          folder + "planted"}) {
        SCOPED_TRACE(target);
        HttpResult r = http_request(port, target);
        EXPECT_EQ(r.status, 404u) << r.body;
        EXPECT_NE(r.body.find("No such file or directory"), std::string::npos) << r.body;
        EXPECT_EQ(r.body.find("inode"), std::string::npos) << r.body;
        EXPECT_EQ(r.body.find("outside"), std::string::npos) << r.body;
    }
}

// A kept, cached run whose zip is replaced under the same name, time and
// place: parsed again while served, and the new run's cache (not the old
// one's under the new stamp) is what a restarted server reads.
TEST_F(KeptDirectoriesTest, ReplacedZipIsParsedAgainAndCachedAsItself) {
    const fs::path zip = shared_root() / "run.zip";
    start();
    EXPECT_EQ(get("/results/LOG0000001").at("meta").at("suite_name"), Value("Nightly regression"));
    const fs::path fresh = root / "fresh.zip";
    fs::copy_file(fs::path(ZOLTO_TEST_DATA_DIR) / "archives" / "smoke.zip", fresh);
    set_mtime(fresh, 1000);
    fs::rename(fresh, zip);
    for (int pass = 0; pass < 2; ++pass) {  // the second pass is a new server over the cache
        SCOPED_TRACE(pass);
        if (pass == 1) start();
        EXPECT_EQ(get("/results/LOG0000001").at("meta").at("job"), Value("smoke"));
        const auto names = files("LOG0000001");
        EXPECT_NE(std::find(names.begin(), names.end(), "results.yaml"), names.end());
        EXPECT_EQ(std::find(names.begin(), names.end(), "results.json"), names.end());
        stop();
    }
}

// A new server over a big cache lists the run from its overview alone;
// the run's document and section pages then answer from the whole cache.
TEST_F(KeptDirectoriesTest, BigCacheAnswersOnceOpenedAsWhenReadWhole) {
    namespace vc = commands::viewcore;
    start();
    get("/results");
    stop();
    // A long run's cache: one section record made far bigger than the
    // rest of the document.
    const fs::path cache = unzip / "run" / commands::settings::CACHED_RESULT_FILE;
    Value doc = vc::parse_json(read_file(cache));
    Value* padded = nullptr;
    for (Value& script : doc["scripts"].as_list())
        if (Value* sections = script.as_map().find("sections"); sections && !padded && !sections->as_list().empty())
            padded = &sections->as_list().front();
    ASSERT_NE(padded, nullptr);
    (*padded)["padding"] = std::string(100 * 1024, 'p');
    const std::string section(padded->at("id").as_string());
    tests::support::write_file(cache, vc::to_json(doc));

    start();
    const Value page = get("/results");
    auto shared = [&] {
        commands::archive::Archive* archive = asio::co_spawn(ioc, archives->get_archive("LOG0000001"), asio::use_future).get();
        return asio::post(ioc, asio::use_future([archive] { return archive->shared_results(); })).get();
    };
    auto decoded = [&] {
        auto parser = shared();
        return asio::post(ioc, asio::use_future([parser] { return parser->fully_decoded(); })).get();
    };
    EXPECT_FALSE(decoded());
    for (const Value& e : page.at("results").as_list()) {
        if (e.at("result_id") == Value("LOG0000001")) {
            EXPECT_EQ(e.at("suite_name"), Value("Nightly regression"));
        }
    }
    const Value answer = get("/results/LOG0000001/sections/" + section + "?offset=0&limit=10");
    EXPECT_TRUE(decoded());
    EXPECT_EQ(answer.at("section").at("padding"), padded->at("padding"));
    EXPECT_EQ(get("/results/LOG0000001"), doc);
}

}  // namespace
}  // namespace zolto::test
