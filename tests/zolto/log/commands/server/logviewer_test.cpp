// The viewer's results routes over a real server on a free loopback port,
// with a directory of the sample archives and a real HTTP client.
#include "zolto/log/commands/server/logviewer.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <thread>

#include "tests/server/http_client.hpp"
#include "tests/zolto/log/commands/archiveindex/index_env.hpp"
#include "zolto/log/commands/common/json.hpp"
#include "zolto/log/commands/common/value.hpp"

namespace zolto::test {
namespace {

using commands::List;
using commands::Map;
using commands::Value;
namespace asio = boost::asio;

class ViewerServerTest : public IndexEnv {
protected:
    void SetUp() override {
        IndexEnv::SetUp();
        const fs::path dir = root / "archives";
        fs::create_directories(dir / "old");
        // LOG0000001: logs only (placeholder), LOG0000002: smoke, LOG0000003: nightly.
        const fs::path samples = fs::path(ZOLTO_EXAMPLES_DIR) / "archives";
        fs::copy_file(samples / "logs-only.zip", dir / "old" / "logs-only.zip");
        fs::copy_file(samples / "smoke.zip", dir / "smoke.zip");
        fs::copy_file(samples / "nightly.zip", dir / "nightly.zip");
        set_mtime(dir / "old" / "logs-only.zip", 1000);
        set_mtime(dir / "smoke.zip", 2000);
        set_mtime(dir / "nightly.zip", 3000);
        configure(dir);

        archives = std::make_unique<commands::archiveindex::ArchiveManager>();
        commands::server::ViewerOptions options;
        options.max_page_limit = 2;
        viewer = std::make_unique<commands::server::LogViewerServer>(*archives, options);
        server::HttpOptions http_options;
        http_options.allowed_origins = {"http://viewer.test:3000"};
        http = std::make_unique<server::HttpServer>(ioc, http_options);
        viewer->attach(*http);
        port = http->listen(asio::ip::make_address("127.0.0.1"), 0).port();
        loop = std::thread([this] { ioc.run(); });
    }
    void TearDown() override {
        asio::post(ioc, [this] {
            http->stop();
            ioc.stop();
        });
        loop.join();
        http.reset();
        viewer.reset();
        archives.reset();
        IndexEnv::TearDown();
    }

    // The JSON answer, checked for status and content type.
    Value get(const std::string& target, unsigned status = 200) {
        HttpResult r = http_request(port, target);
        EXPECT_EQ(r.status, status) << target << ": " << r.body;
        EXPECT_EQ(r.headers[http::field::content_type], "application/json") << target;
        return commands::parse_json(r.body);
    }

    // The id of the nightly run's section with that name.
    std::string section_id(const std::string& name) {
        const Value doc = get("/results/LOG0000003");
        for (const Value& script : doc.at("scripts").as_list())
            if (const Value* sections = script.as_map().find("sections"))
                for (const Value& s : sections->as_list())
                    if (s.at("section_name") == Value(name)) return s.at("id").as_string();
        ADD_FAILURE() << "no section " << name;
        return "";
    }

    asio::io_context ioc{1};
    std::unique_ptr<commands::archiveindex::ArchiveManager> archives;
    std::unique_ptr<commands::server::LogViewerServer> viewer;
    std::unique_ptr<server::HttpServer> http;
    std::thread loop;
    unsigned short port = 0;
};

std::vector<std::string> ids(const Value& page) {
    std::vector<std::string> out;
    for (const Value& e : page.at("results").as_list()) out.push_back(e.at("result_id").as_string() + ":" + e.at("status").as_string());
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
    // No registered member at all: a server-side failure.
    const fs::path bare = root / "archives" / "bare.zip";
    write_zip(bare, {{"notes.txt", "nothing to read"}});
    const std::string bare_id = asio::post(ioc, asio::use_future([&] { return archives->add_archive(bare); })).get();
    EXPECT_TRUE(get("/results/" + bare_id, 500).at("detail").is_string());
    EXPECT_EQ(get("/results/LOG0000003/nothing", 404), Value(Map{{"detail", "Not Found"}}));
    EXPECT_EQ(get("/resultsfoo", 404), Value(Map{{"detail", "Not Found"}}));
}

TEST_F(ViewerServerTest, SectionRecordWithItsLogPage) {
    const std::string id = section_id("common_setup");
    const std::string log = read_file(fs::path(ZOLTO_EXAMPLES_DIR) / "runs" / "nightly" / "TaskLog.Task-1");

    const Value bytes = get("/results/LOG0000003/sections/" + id + "?offset=10&limit=100");
    EXPECT_EQ(bytes.at("section").at("section_name"), Value("common_setup"));
    EXPECT_EQ(bytes.at("logs").at("count"), Value(1800));
    EXPECT_EQ(bytes.at("logs").at("file_content"), Value(log.substr(210, 100)));

    const Value lines = get("/results/LOG0000003/sections/" + id + "?lines=1&offset=0&limit=2");
    const std::string text = lines.at("logs").at("file_content").as_string();
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << text;

    EXPECT_EQ(get("/results/LOG0000003/sections/" + id + "?lines=1&offset=1", 400).at("detail"),
              Value("offset and limit must be given together when lines=1"));
    EXPECT_EQ(get("/results/LOG0000003/sections/" + id + "?lines=yes", 400).at("detail"), Value("lines must be 0 or 1"));
    EXPECT_EQ(get("/results/LOG0000003/sections/" + id + "?offset=x", 400).at("detail"), Value("offset must be an integer"));
    EXPECT_EQ(get("/results/LOG0000003/sections/9999", 404).at("detail"), Value("Section 9999 not found in LOG0000003"));
}

TEST_F(ViewerServerTest, DeviceExecutionsAndOneExecutionsLog) {
    const std::string id = section_id("common_setup");
    const Value all = get("/results/LOG0000003/sections/" + id + "/executions");
    const List& list = all.as_list();
    ASSERT_EQ(list.size(), 4u);
    EXPECT_EQ(list[0].at("device"), Value("R1"));
    EXPECT_EQ(list[0].at("title"), Value("show version"));
    EXPECT_EQ(list[3].at("execute_type"), Value("ping"));

    const std::string execute_id = list[1].at("execute_id").as_string();
    const Value page = get("/results/LOG0000003/sections/" + id + "/executions/" + execute_id);
    const std::string text = page.at("file_content").as_string();
    EXPECT_NE(text.find("show ip interface brief"), std::string::npos) << text;
    EXPECT_NE(text.find("Gi0/1"), std::string::npos) << text;
    EXPECT_EQ(text.find("show version"), std::string::npos) << text;

    EXPECT_EQ(get("/results/LOG0000003/sections/" + id + "/executions/not-an-execution", 404).at("detail"),
              Value("Execution not-an-execution not found in section " + id));
}

TEST_F(ViewerServerTest, FilesAndFileWithTraversalRefused) {
    std::vector<std::string> names;
    const Value tree = get("/results/LOG0000003/files");
    for (const Value& e : tree.as_list()) names.push_back(e.at("file_name").as_string());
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

TEST_F(ViewerServerTest, MethodsAndCrossOriginHeaders) {
    HttpResult post = http_request(port, "/results", http::verb::post);
    EXPECT_EQ(post.status, 405u);
    EXPECT_EQ(post.headers[http::field::allow], "GET, HEAD");
    EXPECT_EQ(commands::parse_json(post.body), Value(Map{{"detail", "Method Not Allowed"}}));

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
    EXPECT_EQ(commands::parse_json(res.body()).at("logs").at("count"), Value(1800));
    EXPECT_EQ(res[http::field::content_length], std::to_string(res.body().size()));
}

}  // namespace
}  // namespace zolto::test
