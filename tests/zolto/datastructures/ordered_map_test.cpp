#include "zolto/datastructures/ordered_map.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "zolto/datastructures/attrdict.hpp"
#include "zolto/datastructures/compact_key.hpp"

namespace zolto::datastructures {
namespace {

template <class M>
std::vector<std::string> keys(const M& m) {
    std::vector<std::string> out;
    for (const auto& [k, v] : m) out.push_back(k);
    return out;
}

// The same rules below and above the size from which the hash index is kept.
TEST(InsertionOrderedMap, OrderRulesHoldScannedAndIndexed) {
    for (int n : {3, 39, 40, 41, 200}) {
        SCOPED_TRACE(n);
        InsertionOrderedMap<int> m;
        std::vector<std::string> want;
        for (int i = 0; i < n; ++i) {
            m.set("k" + std::to_string(i), i);
            want.push_back("k" + std::to_string(i));
        }
        // Assigning keeps the place; erasing keeps the others' order; a
        // re-inserted key goes last.
        m.set("k1", 100);
        EXPECT_EQ(*m.find("k1"), 100);
        EXPECT_TRUE(m.erase("k0"));
        EXPECT_FALSE(m.erase("k0"));
        EXPECT_EQ(m.find("k0"), nullptr);
        m.set("k0", 7);
        want.erase(want.begin());
        want.push_back("k0");
        EXPECT_EQ(keys(m), want);
        for (int i = 1; i < n; ++i) EXPECT_EQ(m.position("k" + std::to_string(i)), static_cast<size_t>(i - 1));
        EXPECT_EQ(m[m.size() - 1].first, "k0");
        // try_emplace leaves an existing key as it is.
        auto [slot, added] = m.try_emplace("k0", 9);
        EXPECT_FALSE(added);
        EXPECT_EQ(*slot, 7);
        EXPECT_FALSE(m.contains(""));
        m.clear();
        EXPECT_TRUE(m.empty());
        EXPECT_EQ(m.find("k1"), nullptr);
    }
}

// A copy, scanned or indexed, is its own map: changing either leaves the
// other's keys, values and lookups as they were.
TEST(InsertionOrderedMap, CopiesAreIndependent) {
    for (int n : {3, 60}) {
        SCOPED_TRACE(n);
        InsertionOrderedMap<int> m;
        for (int i = 0; i < n; ++i) m.set("k" + std::to_string(i), i);
        InsertionOrderedMap<int> copy(m);
        InsertionOrderedMap<int> assigned;
        assigned.set("old", 1);
        assigned = m;
        m.erase("k1");
        m.set("new", 5);
        copy.set("k2", 20);
        for (const auto* c : {&copy, &assigned}) {
            EXPECT_EQ(c->size(), static_cast<size_t>(n));
            EXPECT_EQ(c->position("k1"), 1u);
            EXPECT_FALSE(c->contains("new"));
            EXPECT_FALSE(c->contains("old"));
        }
        EXPECT_EQ(*copy.find("k2"), 20);
        EXPECT_EQ(*assigned.find("k2"), 2);
        EXPECT_EQ(*m.find("k2"), 2);
        EXPECT_EQ(m.position("new"), static_cast<size_t>(n - 1));
        // A moved-from map is empty and usable.
        InsertionOrderedMap<int> moved(std::move(copy));
        EXPECT_EQ(moved.size(), static_cast<size_t>(n));
        EXPECT_EQ(*moved.find("k2"), 20);
        copy.set("again", 1);
        EXPECT_EQ(copy.size(), 1u);
        EXPECT_EQ(copy.position("again"), 0u);
    }
}

// A map started in room set aside for it (the block its owner frees after
// it) keeps the order rules whether it stays within the room or outgrows
// it, scanned or indexed; moving it out takes its entries to a block of
// their own.
TEST(InsertionOrderedMap, StartedInRoomKeepsItsEntries) {
    using M = InsertionOrderedMap<std::string>;
    for (std::size_t room : {1, 4, 64}) {
        for (std::size_t fill : {std::size_t{3}, std::size_t{45}}) {
            SCOPED_TRACE(std::to_string(room) + " " + std::to_string(fill));
            auto block = std::make_unique<unsigned char[]>(room * sizeof(M::Entry) + alignof(M::Entry));
            void* at = block.get();
            std::size_t space = room * sizeof(M::Entry) + alignof(M::Entry);
            at = std::align(alignof(M::Entry), room * sizeof(M::Entry), at, space);
            std::vector<std::string> want;
            {
                M m;
                m.start_in(at, room);
                for (std::size_t i = 0; i < fill; ++i) {
                    std::string k = "k" + std::to_string(i);
                    m.set(k, std::string(30, 'v') + k);
                    want.push_back(k);
                }
                m.set("k0", "first again");
                EXPECT_TRUE(m.erase("k1"));
                want.erase(want.begin() + 1);
                m.set("k1", "last now");
                want.push_back("k1");
                EXPECT_EQ(*m.find("k0"), "first again");
                M copy = m;
                M moved = std::move(m);
                for (const M* each : {&copy, &moved}) {
                    std::vector<std::string> got;
                    for (const auto& [k, v] : *each) got.push_back(k);
                    EXPECT_EQ(got, want);
                    EXPECT_EQ(*each->find("k1"), "last now");
                }
                EXPECT_TRUE(m.empty());
                m.set("reused", "x");
                EXPECT_EQ(m.size(), 1u);
            }
        }
    }
}

// Compact keys keep texts of up to 15 bytes inside and longer ones on the
// heap: every length at and around that edge (a NUL too) is found again,
// through copies and moves, by the scan and by the index.
TEST(InsertionOrderedMap, CompactKeysOnBothSidesOfTheInlineEdge) {
    using M = InsertionOrderedMap<int, 40, CompactKey>;
    std::vector<std::string> names = {"", "a", std::string(15, 'f'), std::string(16, 's'), std::string(200, 'l'),
                                      std::string("nul\0key", 7)};
    for (int i = 0; i < 45; ++i) names.push_back(std::string(i % 2 ? 14 : 17, 'k') + std::to_string(i));
    for (std::size_t count : {std::size_t{6}, names.size()}) {
        SCOPED_TRACE(count);
        M m;
        for (std::size_t i = 0; i < count; ++i) m.set(names[i], static_cast<int>(i));
        M copy = m;
        M moved = std::move(m);
        for (const M* each : {&copy, &moved}) {
            ASSERT_EQ(each->size(), count);
            for (std::size_t i = 0; i < count; ++i) {
                ASSERT_TRUE(each->find(names[i])) << i;
                EXPECT_EQ(*each->find(names[i]), static_cast<int>(i));
                EXPECT_EQ((*each)[i].first, names[i]);
                EXPECT_EQ((*each)[i].first.size(), names[i].size());
            }
            EXPECT_FALSE(each->find(std::string(15, 's')));
            EXPECT_FALSE(each->find(std::string(16, 'f')));
        }
        EXPECT_TRUE(copy.erase(names[3]));
        EXPECT_FALSE(copy.contains(names[3]));
        EXPECT_EQ(*copy.find(names[4]), 4);
    }
}

TEST(AttrDict, KeepsInsertionOrderAndNamesAMissingKey) {
    AttrDict<std::shared_ptr<int>> d;
    d["b"] = std::make_shared<int>(1);
    d["a"] = std::make_shared<int>(2);
    d["b"] = std::make_shared<int>(3);
    EXPECT_EQ(keys(d), (std::vector<std::string>{"b", "a"}));
    EXPECT_EQ(*d.at("b"), 3);
    EXPECT_TRUE(d.contains("a"));
    EXPECT_THROW(d.at("c"), std::out_of_range);
}

}  // namespace
}  // namespace zolto::datastructures
