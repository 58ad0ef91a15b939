/*
 * Checks that confined_relative normalizes "." steps, empty steps and ".." lexically, and yields
 * nullopt for absolute paths, any climb above the start, or a NUL byte; confine puts the result
 * under a root.
 */
#include "zolto/log/commands/viewcore/paths.hpp"

#include <gtest/gtest.h>

namespace zolto::log::commands::viewcore {
namespace {

TEST(Confine, Table) {
    using namespace std::string_literals;
    struct Case {
        std::string in;
        std::optional<std::string> want;
    } cases[] = {
        {"logs/task.log", "logs/task.log"},
        {"./a//b/./c", "a/b/c"},
        {"a/../b", "b"},
        {"a/..", ""},
        {"", ""},
        {"/etc/passwd", std::nullopt},
        {"../x", std::nullopt},
        {"a/../../x", std::nullopt},
        {"a/b/../../../x", std::nullopt},
        {"a\0b"s, std::nullopt},
        {"..hidden/x", "..hidden/x"},
    };
    // Streaming c.in names the input of a failing case.
    for (const auto& c : cases) EXPECT_EQ(confined_relative(c.in), c.want) << c.in;
    EXPECT_EQ(confine("/w", "a/b"), std::filesystem::path("/w/a/b"));
    EXPECT_EQ(confine("/w", "../b"), std::nullopt);
}

}  // namespace
}  // namespace zolto::log::commands::viewcore
