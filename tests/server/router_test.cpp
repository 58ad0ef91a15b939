#include "server/router.hpp"

#include <gtest/gtest.h>

namespace {

using server::http::status;
using server::http::verb;

server::Request request(verb method, std::string target) {
    server::Request req{method, target, 11};
    return req;
}

class RouterTest : public ::testing::Test {
protected:
    void SetUp() override {
        router.add(verb::get, "/health", [](const server::Request& req) {
            return server::make_response(req, status::ok, "ok");
        });
    }
    server::Router router;
};

TEST_F(RouterTest, DispatchesByPathIgnoringQuery) {
    auto res = router.handle(request(verb::get, "/health?x=1"));
    EXPECT_EQ(res.result(), status::ok);
    EXPECT_EQ(res.body(), "ok");
    EXPECT_EQ(res[server::http::field::content_length], "2");
}

TEST_F(RouterTest, UnknownPathAndWrongMethod) {
    EXPECT_EQ(router.handle(request(verb::get, "/nope")).result(), status::not_found);
    EXPECT_EQ(router.handle(request(verb::post, "/health")).result(), status::method_not_allowed);
}

TEST_F(RouterTest, HeadUsesGetWithoutBody) {
    auto res = router.handle(request(verb::head, "/health"));
    EXPECT_EQ(res.result(), status::ok);
    EXPECT_TRUE(res.body().empty());
    EXPECT_EQ(res[server::http::field::content_length], "2");
}

}  // namespace
