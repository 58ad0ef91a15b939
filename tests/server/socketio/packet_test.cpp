#include "server/socketio/packet.hpp"

#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

using namespace server::socketio;
namespace json = boost::json;

TEST(EnginePacket, ParsesTypeAndData) {
    auto p = parse_eio("4hello");
    ASSERT_TRUE(p);
    EXPECT_EQ(p->type, EioType::message);
    EXPECT_EQ(p->data, "hello");
    EXPECT_EQ(parse_eio("2probe")->type, EioType::ping);
    for (std::string_view bad : {"", "7", "x", "bAQID"}) EXPECT_FALSE(parse_eio(bad)) << bad;
}

TEST(EnginePacket, SplitsPayloadAtRecordSeparator) {
    EXPECT_EQ(split_payload("4hello\x1e" "2\x1e" "4world"), (std::vector<std::string_view>{"4hello", "2", "4world"}));
    EXPECT_EQ(split_payload("3"), (std::vector<std::string_view>{"3"}));
}

struct SioCase {
    std::string_view text;
    bool valid;
    SioType type;
    std::string_view nsp;
    std::optional<std::uint64_t> id;
    std::string_view data;  // serialized, "" for none
};

class SioParse : public ::testing::TestWithParam<SioCase> {};

TEST_P(SioParse, Case) {
    const SioCase& c = GetParam();
    auto p = parse_sio(c.text);
    ASSERT_EQ(p.has_value(), c.valid) << c.text;
    if (!p) return;
    EXPECT_EQ(p->type, c.type);
    EXPECT_EQ(p->nsp, c.nsp);
    EXPECT_EQ(p->id, c.id);
    EXPECT_EQ(p->has_data ? json::serialize(p->data) : "", c.data);
}

INSTANTIATE_TEST_SUITE_P(
    Packets, SioParse,
    ::testing::Values(
        SioCase{"0", true, SioType::connect, "/", {}, ""},
        SioCase{"0/liveview,", true, SioType::connect, "/liveview", {}, ""},
        SioCase{"0/custom", true, SioType::connect, "/custom", {}, ""},  // no comma at the end
        SioCase{"0/liveview,{\"token\":\"1\"}", true, SioType::connect, "/liveview", {}, "{\"token\":\"1\"}"},
        SioCase{"2/liveview,17[\"hello\",{\"n\":1}]", true, SioType::event, "/liveview", 17, "[\"hello\",{\"n\":1}]"},
        SioCase{"2[\"a\"]", true, SioType::event, "/", {}, "[\"a\"]"},
        SioCase{"2[1,2]", true, SioType::event, "/", {}, "[1,2]"},
        SioCase{"3/liveview,13[\"bar\"]", true, SioType::ack, "/liveview", 13, "[\"bar\"]"},
        SioCase{"1/liveview,", true, SioType::disconnect, "/liveview", {}, ""},
        // invalid payloads end the connection
        SioCase{"0[1]", false, {}, {}, {}, {}},
        SioCase{"1/liveview,{}", false, {}, {}, {}, {}},
        SioCase{"2{}", false, {}, {}, {}, {}},
        SioCase{"2[]", false, {}, {}, {}, {}},
        SioCase{"2[\"connect\"]", false, {}, {}, {}, {}},
        SioCase{"2[{\"a\":1}]", false, {}, {}, {}, {}},
        SioCase{"3/liveview,[1]", false, {}, {}, {}, {}},
        SioCase{"2[\"a\",", false, {}, {}, {}, {}},
        SioCase{"4{\"message\":\"x\"}", false, {}, {}, {}, {}},
        SioCase{"51-[\"x\",{\"_placeholder\":true,\"num\":0}]", false, {}, {}, {}, {}},
        SioCase{"9", false, {}, {}, {}, {}},
        SioCase{"", false, {}, {}, {}, {}},
        SioCase{"299999999999999999999999[\"a\"]", false, {}, {}, {}, {}}));

TEST(SioPacket, DeepJsonIsRefused) {
    std::string deep = "2[\"a\"," + std::string(1000, '[') + std::string(1000, ']') + "]";
    EXPECT_FALSE(parse_sio(deep));
}

// A fuzzing finding: a peer's long number arrived one step off, so a packet
// encoded back from it read as another. Numbers now arrive as written.
TEST(SioPacket, NumbersArriveAsWritten) {
    struct Case {
        const char* text;
        double want;
    } cases[] = {
        {"2[1400044149444444444444444444444444444444444444400444444444444444440000000000000000000000]", 1.4000441494444444e+87},
        {"2[\"n\",444444444444444444444444]", 4.4444444444444444e+23},
        {"2[\"n\",{\"x\":[0.30000000000000004441]}]", 0.30000000000000004},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto p = parse_sio(c.text);
        ASSERT_TRUE(p);
        const json::value* v = &p->data.get_array().back();
        if (v->is_object()) v = &v->get_object().at("x").get_array().front();
        ASSERT_TRUE(v->is_double());
        EXPECT_EQ(v->get_double(), c.want);
        auto again = parse_sio(encode_sio(p->type, p->nsp, p->id, json::serialize(p->data)).substr(1));
        ASSERT_TRUE(again);
        EXPECT_EQ(again->data, p->data);
    }
    // Other text after the value, or a deep value, is still refused.
    EXPECT_FALSE(parse_sio("2[\"a\"] x"));
    EXPECT_FALSE(parse_sio("2[\"a\"]]"));
}

// A fuzzing finding: a number beyond a double's range reads as an
// infinity, which Boost.JSON writes as "Infinity", no JSON, so the packet
// encoded back was refused. The layer writes it as a number that reads
// back as the same infinity; NaN (which no peer can send) as null.
TEST(SioPacket, InfinitiesWriteBackAsJson) {
    struct Case {
        const char* text;
        const char* written;
    } cases[] = {
        {"2[\"n\",1e400]", "[\"n\",1e99999]"},
        {"2/liveview,[\"liveview\",{\"cmd\":-1e400,\"x\":[1.5,2e999]}]", "[\"liveview\",{\"cmd\":-1e99999,\"x\":[1.5E0,1e99999]}]"},
        {"2[\"n\",1e-400,1.5]", "[\"n\",0E0,1.5E0]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto p = parse_sio(c.text);
        ASSERT_TRUE(p);
        EXPECT_EQ(to_json_text(p->data), c.written);
        auto again = parse_sio(encode_sio(p->type, p->nsp, p->id, to_json_text(p->data)).substr(1));
        ASSERT_TRUE(again);
        EXPECT_EQ(again->data, p->data);
    }
    EXPECT_EQ(to_json_text(json::array{std::numeric_limits<double>::quiet_NaN(), "a"}), "[null,\"a\"]");
    EXPECT_EQ(encode_event("/", "a", json::array{-HUGE_VAL}), "42[\"a\",[-1e99999]]");
}

TEST(SioPacket, Encodes) {
    EXPECT_EQ(encode_event("/liveview", "tick", json::object{{"n", 1}}), "42/liveview,[\"tick\",{\"n\":1}]");
    EXPECT_EQ(encode_event("/", "a", nullptr), "42[\"a\",null]");
    // Text from another JSON writer goes in unchanged, its key order and spacing kept.
    EXPECT_EQ(encode_event_text("/liveview", "liveview", R"({"cmd": "x", "a": 1})"),
              R"(42/liveview,["liveview",{"cmd": "x", "a": 1}])");
    EXPECT_EQ(encode_sio(SioType::ack, "/liveview", 17, "[1]"), "43/liveview,17[1]");
    EXPECT_EQ(encode_sio(SioType::disconnect, "/liveview", std::nullopt, ""), "41/liveview,");
}

}  // namespace
