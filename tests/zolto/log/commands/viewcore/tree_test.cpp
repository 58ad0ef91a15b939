/*
 * Exercises tree_file_bytes, which sums file sizes under a path without following links, and
 * remove_tree, which deletes a tree, reports failure in an error_code and still removes what it
 * can. Deep chains check that both work past path-length and descriptor limits.
 */
#include "zolto/log/commands/viewcore/tree.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "tests/support/deeptree.hpp"
#include "tests/support/tempdir.hpp"

namespace zolto::log::commands::viewcore {
namespace {

namespace fs = std::filesystem;
using tests::support::DescriptorLimit;
using tests::support::make_deep_chain;
using tests::support::TempDir;
using tests::support::write_file;

// Trees deeper than a path may name and than descriptors may be opened:
// measured and removed whole all the same.
TEST(TreeTest, DeepTreesAreMeasuredAndRemovedWithFewDescriptors) {
    struct Case {
        const char* name;
        int depth;
        const char* folder;
    } cases[] = {
        {"beyond the descriptor limit", 300, "d"},
        {"beyond the path limit", 2600, "ab"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir scratch;
        const fs::path top = scratch.path() / "top";
        fs::create_directory(top);
        write_file(top / "a.txt", "12345");
        write_file(top / "sub" / "b.txt", "123");
        fs::create_symlink("/etc/hostname", top / "link");  // counted as no file, never followed
        // Each chain is c.depth nested c.folder directories ending in bottom.txt; 2600 levels of
        // "ab/" make a path of over 7800 bytes.
        make_deep_chain(top, c.depth, c.folder, "bottom.txt", "1234567");
        // A second chain beside the first, so the walk climbs back and goes on.
        make_deep_chain(top / "sub", c.depth, c.folder, "bottom.txt", "12");
        // Set after building, so only the walk runs under the cap of 64, below the 300 levels a
        // walk holding each level open would need.
        DescriptorLimit limit(64);
        // 17 bytes: a.txt, sub/b.txt and the two bottom.txt files; the link adds nothing.
        EXPECT_EQ(tree_file_bytes(top), 5 + 3 + 7 + 2);
        std::error_code ec;
        remove_tree(top, ec);
        EXPECT_FALSE(ec) << ec.message();
        EXPECT_FALSE(fs::exists(top));
        EXPECT_TRUE(fs::exists("/etc/hostname"));
    }
}

TEST(TreeTest, FilesLinksAndMissingPaths) {
    TempDir scratch;
    const fs::path file = scratch.path() / "f.txt";
    write_file(file, "abc");
    const fs::path target = scratch.path() / "kept";
    write_file(target / "x", "xy");
    fs::create_directory_symlink(target, scratch.path() / "link");
    EXPECT_EQ(tree_file_bytes(file), 3);
    // A link to a directory counts as zero, as does a missing path, rather than failing.
    EXPECT_EQ(tree_file_bytes(scratch.path() / "link"), 0);
    EXPECT_EQ(tree_file_bytes(scratch.path() / "missing"), 0);
    std::error_code ec;
    remove_tree(scratch.path() / "missing", ec);
    EXPECT_FALSE(ec);
    // A link goes, not what it leads to.
    remove_tree(scratch.path() / "link", ec);
    EXPECT_FALSE(ec);
    EXPECT_FALSE(fs::exists(fs::symlink_status(scratch.path() / "link")));
    EXPECT_TRUE(fs::exists(target / "x"));
    remove_tree(file, ec);
    EXPECT_FALSE(ec);
    EXPECT_FALSE(fs::exists(file));
}

TEST(TreeTest, WhatCannotBeRemovedIsReportedAndTheRestGoes) {
    // Root ignores directory write permission, so the locked case could not fail.
    if (::geteuid() == 0) GTEST_SKIP() << "root may remove anything";
    TempDir scratch;
    const fs::path top = scratch.path() / "top";
    write_file(top / "locked" / "x", "x");
    write_file(top / "open" / "y", "y");
    ::chmod((top / "locked").c_str(), 0500);
    std::error_code ec;
    remove_tree(top, ec);
    EXPECT_EQ(ec, std::errc::permission_denied);
    EXPECT_FALSE(fs::exists(top / "open"));
    EXPECT_TRUE(fs::exists(top / "locked" / "x"));
    ::chmod((top / "locked").c_str(), 0700);
}

}  // namespace
}  // namespace zolto::log::commands::viewcore
