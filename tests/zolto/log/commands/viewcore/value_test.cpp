#include "zolto/log/commands/viewcore/value.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "tests/zolto/log/commands/viewcore/print.hpp"
#include "zolto/log/commands/viewcore/errors.hpp"
#include "zolto/log/commands/viewcore/json.hpp"

namespace zolto::log::commands::viewcore {
namespace {

std::vector<std::string> keys(const Map& m) {
    std::vector<std::string> out;
    for (const auto& [k, v] : m) out.push_back(k.str());
    return out;
}

// Small and large maps take different lookup paths; both keep the rules.
class MapOrder : public ::testing::TestWithParam<int> {};

TEST_P(MapOrder, InsertAssignEraseReinsert) {
    Map m;
    std::vector<std::string> want;
    for (int i = 0; i < GetParam(); ++i) {
        m.set("k" + std::to_string(i), i);
        want.push_back("k" + std::to_string(i));
    }
    m.set("k1", "again");  // keeps its place
    EXPECT_EQ(keys(m), want);
    EXPECT_EQ(m.at("k1"), Value("again"));
    EXPECT_TRUE(m.erase("k0"));
    EXPECT_FALSE(m.erase("k0"));
    want.erase(want.begin());
    EXPECT_EQ(keys(m), want);
    m.set("k0", 0);  // re-inserted goes last
    want.push_back("k0");
    EXPECT_EQ(keys(m), want);
    for (int i = 2; i < GetParam(); ++i) EXPECT_EQ(m.at("k" + std::to_string(i)), Value(i));
}
INSTANTIATE_TEST_SUITE_P(Sizes, MapOrder, ::testing::Values(3, 40));

TEST(MapLookup, AbsentIsNotNull) {
    Map m{{"none", nullptr}};
    EXPECT_NE(m.find("none"), nullptr);
    EXPECT_TRUE(m.find("none")->is_null());
    EXPECT_EQ(m.find("absent"), nullptr);
    EXPECT_EQ(m.get("none", 5), Value());
    EXPECT_EQ(m.get("absent", 5), Value(5));
    try {
        m.at("absent");
        FAIL();
    } catch (const KeyError& e) {
        EXPECT_EQ(e.key(), "absent");
    }
    EXPECT_THROW(Value(3).at("x"), TypeError);
}

TEST(ValueSemantics, CopiesAreDeepAndMapAddressesStayPut) {
    Value doc = Map{{"sections", List{}}};
    doc["sections"].as_list().push_back(Map{{"id", "1"}});
    Map* record = &doc["sections"].as_list()[0].as_map();
    for (int i = 0; i < 100; ++i) doc["sections"].as_list().push_back(Map{{"id", std::to_string(i + 2)}});
    record->set("seen", true);  // still the record inside the document
    EXPECT_EQ(doc["sections"].as_list()[0].at("seen"), Value(true));

    Value copy = doc;
    copy["sections"].as_list()[0]["seen"] = false;
    EXPECT_EQ(doc["sections"].as_list()[0].at("seen"), Value(true));
    EXPECT_FALSE(copy == doc);
}

TEST(ValueSemantics, AssignFromOwnSubtree) {
    Value v = Map{{"inner", Map{{"x", "deep"}}}, {"s", "text"}};
    v = v.at("inner");
    EXPECT_EQ(v, Value(Map{{"x", "deep"}}));
    v = std::move(v.at("x"));
    EXPECT_EQ(v, Value("deep"));
}

// A value whose list or map moved out reads as null: copying, comparing,
// printing and writing it are all defined.
TEST(ValueSemantics, MovedFromContainersAreNull) {
    Value cases[] = {List{1, 2}, Map{{"a", 1}}, List{}, Map{}, "text"};
    for (auto& original : cases) {
        SCOPED_TRACE(text_form(original));
        Value moved_to(std::move(original));
        EXPECT_TRUE(original.is_null());
        Value copy = original;
        EXPECT_TRUE(copy.is_null());
        EXPECT_EQ(text_form(original), "None");
        EXPECT_EQ(to_json(original), "null");
        EXPECT_FALSE(truthy(original));
        EXPECT_THROW(original.as_map(), TypeError);
        Value assigned_to;
        assigned_to = std::move(moved_to);
        EXPECT_TRUE(moved_to.is_null());
        EXPECT_EQ(to_json(Value(List{moved_to, assigned_to})).substr(0, 6), "[null,");
    }
}

// A co-owned map outlives the document that held it.
TEST(ValueSemantics, SharedMapOutlivesItsDocument) {
    Value doc = Map{{"records", List{Map{{"id", "1"}}}}};
    std::shared_ptr<Map> rec = doc.at("records").as_list()[0].shared_map();
    doc = Value();
    EXPECT_EQ(rec->at("id"), Value("1"));
    EXPECT_THROW(Value(List{}).shared_map(), TypeError);
    // Copies stay deep: the copy's map is another object.
    Value a = Map{{"k", 1}};
    Value b = a;
    EXPECT_NE(a.shared_map(), b.shared_map());
}

// Sharing a map does not tie it to its slot: the shared map follows the
// value when it moves, and whichever of holder and document lets go last
// frees it (the sanitizer build checks for double frees and leaks).
TEST(ValueSemantics, SharedMapFollowsMovesAndIsFreedOnce) {
    for (bool holder_first : {false, true}) {
        SCOPED_TRACE(holder_first);
        Value doc = Map{{"records", List{Map{{"id", "1"}}}}};
        std::shared_ptr<Map> rec = doc.at("records").as_list()[0].shared_map();
        EXPECT_EQ(doc.at("records").as_list()[0].shared_map(), rec);
        List moved_to;
        moved_to.push_back(std::move(doc.at("records").as_list()[0]));
        for (int i = 0; i < 100; ++i) moved_to.push_back(Map{});
        EXPECT_EQ(&moved_to[0].as_map(), rec.get());
        rec->set("seen", true);
        EXPECT_EQ(moved_to[0].at("seen"), Value(true));
        // A copy of a shared map is a new, unshared one.
        Value copy = moved_to[0];
        EXPECT_NE(&copy.as_map(), rec.get());
        if (holder_first) {
            rec.reset();
            EXPECT_EQ(moved_to[0].at("id"), Value("1"));
            moved_to.clear();
        } else {
            moved_to.clear();
            EXPECT_EQ(rec->at("seen"), Value(true));
            rec.reset();
        }
        EXPECT_EQ(copy.at("id"), Value("1"));
    }
}

// Texts of up to 22 bytes sit inside the value, longer ones on the heap:
// both sides of the edge keep every byte (NULs too) through copies, moves
// and assignments over each other.
TEST(ValueText, InlineAndHeapTextsKeepTheirBytes) {
    std::vector<std::string> texts = {"", "a", std::string(22, 'x'), std::string(23, 'y'), std::string(300, 'z')};
    texts.push_back(std::string("nul\0inside", 10));
    texts.push_back(std::string("nul\0inside a long text, past the edge", 38));
    for (const std::string& t : texts) {
        SCOPED_TRACE(t.size());
        Value v(t);
        EXPECT_EQ(v.as_string(), t);
        // Taken from a string rather than copied: the same text.
        std::string given = t;
        EXPECT_EQ(Value(std::move(given)), v);
        EXPECT_EQ(v.as_string().size(), t.size());
        Value copy = v;
        Value moved = std::move(copy);
        EXPECT_TRUE(copy.is_null());
        EXPECT_EQ(moved, v);
        for (const std::string& other : texts) {
            Value target(other);
            target = v;
            EXPECT_EQ(target.as_string(), t);
            Value taken(std::string{other});
            taken = Value(std::string{t});
            EXPECT_EQ(taken.as_string(), t);
            EXPECT_EQ(Value(taken).as_string(), t);
            EXPECT_EQ(Value(other) == v, other == t);
        }
        EXPECT_EQ(*v.if_string(), t);
    }
    EXPECT_FALSE(Value(1).if_string());
    EXPECT_THROW(Value(1).as_string(), TypeError);
}

// A map made with room for its entries keeps them in its own block until
// it outgrows it; growing past the room, erasing, copying and moving the
// map out of its value all keep its entries (the sanitizer build checks
// that the block and the moved entries are freed once).
TEST(ValueSemantics, MapWithRoomGrowsCopiesAndMovesOut) {
    const std::string long_text(40, 'l');
    for (size_t room : {0, 1, 3, 50}) {
        SCOPED_TRACE(room);
        for (size_t fill : {size_t{0}, room, room + 1, size_t{60}}) {
            Value v = Value::map_with_room(room);
            Map& m = v.as_map();
            for (size_t i = 0; i < fill; ++i) m.set("key" + std::to_string(i), Value(long_text + std::to_string(i)));
            ASSERT_EQ(m.size(), fill);
            if (fill > 2) {
                EXPECT_TRUE(m.erase("key1"));
                EXPECT_EQ(m.size(), fill - 1);
                EXPECT_EQ(m.at("key2"), Value(long_text + "2"));
            }
            Value copy = v;
            EXPECT_EQ(copy, v);
            Map out = std::move(v.as_map());
            EXPECT_TRUE(v.as_map().empty());
            EXPECT_EQ(Value(std::move(out)), copy);
            v.as_map().set("again", 1);
            EXPECT_EQ(v.at("again"), Value(1));
        }
    }
    // Shared, a map with room outlives its document too.
    Value doc = Value::map_with_room(2);
    doc.as_map().set("id", long_text);
    std::shared_ptr<Map> held = doc.shared_map();
    doc = Value();
    EXPECT_EQ(held->at("id"), Value(long_text));
}

// The document and a co-owner let go on different threads at once: the map
// is freed once, by whichever is last.
TEST(ValueSemantics, SharedMapReleasedOnTwoThreads) {
    for (int round = 0; round < 200; ++round) {
        Value doc = Map{{"records", List{Map{{"id", std::string(30, 'i')}}}}};
        std::shared_ptr<Map> held = doc.at("records").as_list()[0].shared_map();
        std::thread other([held = std::move(held)]() mutable { held.reset(); });
        doc = Value();
        other.join();
    }
}

TEST(ValueTruth, Table) {
    struct Case {
        Value v;
        bool want;
    } cases[] = {
        {nullptr, false},   {false, false},      {0, false},         {0.0, false},
        {"", false},        {List{}, false},     {Map{}, false},     {true, true},
        {-1, true},         {0.5, true},         {"0", true},        {List{Value()}, true},
        {Map{{"a", nullptr}}, true}, {DateTime{}, true}, {Date{}, true},
    };
    for (const auto& c : cases) EXPECT_EQ(truthy(c.v), c.want) << text_form(c.v);
}

TEST(ValueText, Table) {
    DateTime naive{2024, 5, 1, 10, 0, 5, 0, std::nullopt};
    DateTime full{2024, 5, 1, 10, 0, 5, 1234, -150};
    struct Case {
        Value v;
        std::string want;
    } cases[] = {
        {nullptr, "None"},
        {true, "True"},
        {false, "False"},
        {-42, "-42"},
        {1.0, "1.0"},
        {66.7, "66.7"},
        {1e16, "1e+16"},
        {"text", "text"},
        {naive, "2024-05-01 10:00:05"},
        {full, "2024-05-01 10:00:05.001234-02:30"},
        {DateTime{2024, 5, 1, 0, 0, 0, 0, 0}, "2024-05-01 00:00:00+00:00"},
        {Date{2024, 1, 2}, "2024-01-02"},
        {List{1, "a", nullptr}, "[1, \"a\", null]"},
        {Map{{"b", 1.5}, {"a", List{}}}, "{\"b\": 1.5, \"a\": []}"},
    };
    for (const auto& c : cases) EXPECT_EQ(text_form(c.v), c.want);
}

// The packed date-time holds the whole range the readers make: years
// 1..9999, the largest fraction, offsets up to a day either way.
TEST(ValueText, DateTimeRangeEdges) {
    struct Case {
        DateTime t;
        std::string want;
    } cases[] = {
        {DateTime{1, 1, 1, 0, 0, 0, 0, std::nullopt}, "0001-01-01 00:00:00"},
        {DateTime{9999, 12, 31, 23, 59, 59, 999999, std::nullopt}, "9999-12-31 23:59:59.999999"},
        {DateTime{2024, 2, 29, 12, 0, 0, 1, 1439}, "2024-02-29 12:00:00.000001+23:59"},
        {DateTime{2024, 2, 29, 12, 0, 0, 0, -1439}, "2024-02-29 12:00:00-23:59"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.want);
        Value v(c.t);
        EXPECT_EQ(text_form(v), c.want);
        EXPECT_EQ(v.as_datetime(), c.t);
        EXPECT_EQ(Value(v).as_datetime(), c.t);
    }
}

TEST(ValueEquality, NumbersAndMaps) {
    EXPECT_EQ(Value(1), Value(1.0));
    EXPECT_FALSE(Value(1) == Value("1"));
    // Mapping equality does not depend on key order.
    EXPECT_EQ(Value(Map{{"a", 1}, {"b", 2}}), Value(Map{{"b", 2}, {"a", 1}}));
}

TEST(SliceBounds, Table) {
    struct Case {
        size_t n;
        std::optional<std::int64_t> start, stop;
        size_t b, e;
    } cases[] = {
        {5, 0, 5, 0, 5},  {5, 2, 12, 2, 5},  {5, 7, 9, 5, 5},   {5, -2, std::nullopt, 3, 5},
        {5, -9, 2, 0, 2}, {5, 3, 1, 3, 3},   {5, -3, -1, 2, 4}, {0, -1, std::nullopt, 0, 0},
    };
    for (const auto& c : cases) {
        auto [b, e] = slice_bounds(c.n, c.start, c.stop);
        EXPECT_EQ(b, c.b);
        EXPECT_EQ(e, c.e);
    }
}

}  // namespace
}  // namespace zolto::log::commands::viewcore
