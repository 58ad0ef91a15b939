// The single-run results server's results list: refused while the run
// goes on, the base server's answer once the live view handed over the
// finished run's identifier.
#include "zolto/log/commands/resultserver/resultserver.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "tests/zolto/log/commands/archiveindex/index_env.hpp"
#include "zolto/log/commands/viewcore/json.hpp"

namespace zolto::test {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using commands::resultserver::LocalOptions;
using commands::resultserver::LocalServer;

// Compared byte for byte with the body, so key order, spacing and spelling must match exactly what
// the server sends.
constexpr const char* REFUSAL =
    R"({"detail": "Job is still running, please try liveview with socket connetion", "status": "running"})";

class LocalServerTest : public IndexEnv {
protected:
    // A concurrency hint of 1: every handler runs on the test thread inside ctx.run().
    asio::io_context ctx{1};
    std::unique_ptr<commands::archiveindex::ArchiveManager> archives;
    std::unique_ptr<LocalServer> local;
    server::Router router;

    void SetUp() override {
        IndexEnv::SetUp();
        // The archive manager is created before the server, which takes a reference to it;
        // TearDown destroys them in reverse order.
        archives = std::make_unique<commands::archiveindex::ArchiveManager>();
        LocalOptions options;
        options.runinfo_dir = root / "runs" / "run1";
        options.keep_alive = true;
        local = std::make_unique<LocalServer>(ctx.get_executor(), *archives, std::move(options));
        local->add_routes(router);
    }
    void TearDown() override {
        local.reset();
        archives.reset();
        IndexEnv::TearDown();
    }
    server::Response get(const std::string& target) {
        server::Request req{http::verb::get, target, 11};
        std::optional<server::Response> res;
        // The completion stores the response only when the handler did not throw; otherwise res
        // stays empty and the EXPECT_TRUE below fails.
        asio::co_spawn(ctx, router.handle(req), [&](std::exception_ptr e, server::Response r) {
            if (!e) res = std::move(r);
        });
        // restart is needed because an earlier run() returned once its work ran out, which leaves
        // the context stopped.
        ctx.restart();
        ctx.run();
        EXPECT_TRUE(res);
        return res ? *res : server::Response{};
    }
};

TEST_F(LocalServerTest, RefusedUntilTheResultIdIsSet) {
    EXPECT_EQ(local->live.runinfo_dir, root / "runs" / "run1");  // the options reached the live view
    EXPECT_TRUE(local->live.keep_alive);
    const std::string id = archives->add_archive(fs::path(ZOLTO_TEST_DATA_DIR) / "archives" / "smoke.zip");
    struct Case {
        const char* name;
        std::optional<std::string> res_uuid;
        bool refused;
    };
    const Case cases[] = {
        {"unset", std::nullopt, true},
        {"empty", std::string(), true},
        {"set", id, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // An unset or empty identifier must still be refused; only a registered archive's
        // identifier hands the request to the base server.
        local->live.res_uuid = c.res_uuid;
        for (const char* target : {"/results", "/results?offset=0&limit=5", "/results?limit=-1"}) {
            SCOPED_TRACE(target);
            const auto res = get(target);
            if (c.refused) {
                EXPECT_EQ(res.result(), http::status::bad_request);
                EXPECT_EQ(res.body(), REFUSAL);  // exact text: key order and spelling kept
                EXPECT_EQ(res[http::field::content_type], "application/json");
            } else if (std::string(target) != "/results?limit=-1") {
                EXPECT_EQ(res.result(), http::status::ok);
                const auto page = commands::viewcore::parse_json(res.body());
                EXPECT_EQ(page.at("count"), commands::viewcore::Value(1));
                EXPECT_EQ(page.at("results").as_list().at(0).at("result_id"), commands::viewcore::Value(id));
            } else {
                // The base server's own answer, errors included.
                EXPECT_EQ(res.result(), http::status::bad_request);
                // A limit of -1 reaches the base server, which rejects it itself, so the body
                // differs from the refusal.
                EXPECT_NE(res.body(), REFUSAL);
            }
        }
    }
}

TEST_F(LocalServerTest, RefusalReadsTheDefaultHeadersPerRequest) {
    // Changing the default header between two requests must show in each refusal, so the refusal
    // must not cache headers from an earlier request.
    local->_default_header.set("X-Run", "first");
    EXPECT_EQ(get("/results")["X-Run"], "first");
    local->_default_header.set("X-Run", "second");
    EXPECT_EQ(get("/results")["X-Run"], "second");
}

TEST_F(LocalServerTest, HandOverUnderConcurrentRequestsGivesWholeAnswers) {
    const std::string id = archives->add_archive(fs::path(ZOLTO_TEST_DATA_DIR) / "archives" / "smoke.zip");
    std::vector<server::Response> answers;
    server::Request req{http::verb::get, "/results", 11};
    // The hand-over is posted in the middle of sixty queued requests; once any answer succeeds, no
    // later one may return to the refusal, and at least one must succeed.
    for (int i = 0; i < 60; ++i) {
        if (i == 30) asio::post(ctx, [&] { local->live.res_uuid = id; });
        asio::co_spawn(ctx, router.handle(req), [&](std::exception_ptr e, server::Response r) {
            ASSERT_FALSE(e);
            answers.push_back(std::move(r));
        });
    }
    ctx.run();
    ASSERT_EQ(answers.size(), 60u);
    bool handed_over = false;
    for (const auto& res : answers) {
        if (res.result() == http::status::bad_request) {
            EXPECT_FALSE(handed_over) << "the refusal came back";
            EXPECT_EQ(res.body(), REFUSAL);
        } else {
            handed_over = true;
            EXPECT_EQ(res.result(), http::status::ok);
            EXPECT_EQ(commands::viewcore::parse_json(res.body()).at("count"), commands::viewcore::Value(1));
        }
    }
    EXPECT_TRUE(handed_over);
}

}  // namespace
}  // namespace zolto::test
