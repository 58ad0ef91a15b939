/*
 * Tests ChangeWatch, which arms watches for numbered keys over lists of absolute file paths and
 * reports through quiet() whether anything a key watches has changed since it was armed. Each test
 * builds a small tree under a canonical scratch root, and SetUp arms key 1 and key 2. A test then
 * changes files or folders, calls drain() to take in the queued events, and only then reads
 * quiet(). watch() returns false for a path it refuses and arms nothing for it. forget() releases
 * a key's watches, and an overflowed event queue ends every key's quiet.
 */
#include "zolto/log/commands/archiveindex/changewatch.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "tests/support/tempdir.hpp"

namespace zolto::test {
namespace {

namespace fs = std::filesystem;
using log::commands::archiveindex::ChangeWatch;
using tests::support::TempDir;
using tests::support::write_file;

// Key 1 watches root/runs/week/run.zip and root/work/one/health.json (not
// there at first); key 2 watches root/runs/week/other.zip.
class ChangeWatchTest : public ::testing::Test {
protected:
    void SetUp() override {
        // canonical resolves any link in the scratch path; a path through a folder link is refused
        // (see the refusal cases), so arming from dir.path() as given could fail.
        root = fs::canonical(dir.path());
        fs::create_directories(root / "runs" / "week");
        fs::create_directories(root / "work" / "one");
        write_file(zip(), "zip bytes");
        write_file(other(), "other bytes");
        // health.json does not exist yet, and the watch is still accepted because its folder does.
        ASSERT_TRUE(watch.watch(1, {zip().string(), health().string()}));
        ASSERT_TRUE(watch.watch(2, {other().string()}));
        // Takes in the events from creating the files above, so both keys start quiet.
        watch.drain();
        ASSERT_TRUE(watch.quiet(1));
        ASSERT_TRUE(watch.quiet(2));
    }
    fs::path zip() const { return root / "runs" / "week" / "run.zip"; }
    fs::path other() const { return root / "runs" / "week" / "other.zip"; }
    fs::path health() const { return root / "work" / "one" / "health.json"; }

    TempDir dir{"changewatch"};
    fs::path root;
    ChangeWatch watch;
};

TEST_F(ChangeWatchTest, EachChangeOfAFileOrAFolderAboveItEndsTheQuiet) {
    struct Case {
        const char* name;
        std::function<void()> change;
    } cases[] = {
        {"appended", [&] { std::ofstream(zip(), std::ios::app) << "more"; }},
        {"truncated", [&] { fs::resize_file(zip(), 0); }},
        {"time set", [&] { fs::last_write_time(zip(), fs::file_time_type::clock::now() - std::chrono::hours(1)); }},
        {"replaced by rename",
         [&] {
             write_file(root / "runs" / "week" / "new.tmp", "new zip");
             fs::rename(root / "runs" / "week" / "new.tmp", zip());
         }},
        {"removed", [&] { fs::remove(zip()); }},
        {"missing file made", [&] { write_file(health(), "{}"); }},
        {"written through another link",
         [&] {
             // Making the link touches the zip's inode, so the case drains and re-arms key 1. The
             // check then sees only the write through the second name, which shares that inode.
             fs::create_hard_link(zip(), root / "elsewhere.zip");
             watch.drain();
             watch.watch(1, {zip().string(), health().string()});
             std::ofstream(root / "elsewhere.zip", std::ios::app) << "more";
         }},
        {"folder renamed", [&] { fs::rename(root / "runs" / "week", root / "runs" / "moved"); }},
        {"folder above renamed", [&] { fs::rename(root / "runs", root / "moved"); }},
        {"working folder replaced",
         [&] {
             fs::rename(root / "work" / "one", root / "work" / "gone");
             fs::create_directories(root / "work" / "one");
         }},
    };
    // The rename cases leave root/moved, runs/moved or work/gone behind, so each round clears them
    // all and rebuilds the tree first.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from the same tree.
        fs::remove_all(root / "runs");
        fs::remove_all(root / "moved");
        fs::remove_all(root / "work");
        fs::remove(root / "elsewhere.zip");
        fs::create_directories(root / "runs" / "week");
        fs::create_directories(root / "work" / "one");
        write_file(zip(), "zip bytes");
        write_file(other(), "other bytes");
        // The first drain absorbs the rebuild's events before arming, and the second makes sure
        // key 1 reads quiet before the change.
        watch.drain();
        ASSERT_TRUE(watch.watch(1, {zip().string(), health().string()}));
        watch.drain();
        ASSERT_TRUE(watch.quiet(1));

        c.change();
        watch.drain();
        EXPECT_FALSE(watch.quiet(1));
        // It is armed again on the tree as it is now, while the folders stand.
        const bool folders = fs::is_directory(zip().parent_path()) && fs::is_directory(health().parent_path());
        EXPECT_EQ(watch.watch(1, {zip().string(), health().string()}), folders);
        watch.drain();
        EXPECT_EQ(watch.quiet(1), folders);
    }
}

TEST_F(ChangeWatchTest, OtherFilesChangesKeepTheQuiet) {
    // This write ends key 2's quiet only. New or removed names beside key 1's files, and new
    // folders, leave key 1 quiet.
    std::ofstream(other(), std::ios::app) << "more";
    write_file(root / "runs" / "week" / "unrelated.zip", "x");
    write_file(root / "work" / "one" / ".parsing", "");
    fs::remove(root / "work" / "one" / ".parsing");
    fs::create_directories(root / "work" / "two");
    std::ifstream(zip()).get();  // reading is no change
    watch.drain();
    EXPECT_TRUE(watch.quiet(1));
    EXPECT_FALSE(watch.quiet(2));
}

TEST_F(ChangeWatchTest, ForgottenKeysReleaseTheirWatches) {
    watch.forget(1);
    EXPECT_FALSE(watch.quiet(1));
    // Key 2 still holds watches here, in the same runs/week folder, so the count stays above zero
    // until it is forgotten too.
    EXPECT_GT(watch.watch_count(), 0u);
    watch.forget(2);
    EXPECT_EQ(watch.watch_count(), 0u);
    // A forgotten key's file changing touches nothing.
    std::ofstream(zip(), std::ios::app) << "more";
    watch.drain();
    EXPECT_FALSE(watch.quiet(1));
}

TEST_F(ChangeWatchTest, PathsThatCannotBeWatchedSoundlyAreRefused) {
    fs::create_directory_symlink(root / "runs", root / "link");
    fs::create_symlink(zip(), root / "runs" / "week" / "linked.zip");
    const struct {
        const char* name;
        std::string path;
    } cases[] = {
        {"relative", "runs/week/run.zip"},
        {"folder link", (root / "link" / "week" / "run.zip").string()},
        {"file link", (root / "runs" / "week" / "linked.zip").string()},
        {"dot dot", (root / "runs" / ".." / "runs" / "week" / "run.zip").string()},
        {"dot", (root / "runs" / "." / "week" / "run.zip").string()},
        {"double slash", root.string() + "/runs//week/run.zip"},
        {"missing folder", (root / "none" / "run.zip").string()},
        {"a folder", (root / "runs" / "week").string()},
    };
    // A refused call must leave the count as it was, including for the valid zip path that comes
    // first in the list.
    const std::size_t held = watch.watch_count();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(watch.watch(3, {zip().string(), c.path}));
        EXPECT_FALSE(watch.quiet(3));
        EXPECT_EQ(watch.watch_count(), held);
    }
}

TEST_F(ChangeWatchTest, LostEventsEndEveryQuiet) {
    long limit = 0;
    // If the kernel limit is unreadable or above 100000, the test is skipped, which keeps the
    // flood loop short.
    std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> limit;
    if (limit <= 0 || limit > 100000) GTEST_SKIP() << "queue limit " << limit;
    // Events of names no key cares for still fill the queue.
    const fs::path noise = root / "runs" / "week" / "noise";
    // Each round makes and removes a file, at least two events, so limit/2+1 rounds queue more
    // events than the limit.
    for (long k = 0; k <= limit / 2; ++k) {
        write_file(noise, "");
        fs::remove(noise);
    }
    watch.drain();
    EXPECT_FALSE(watch.quiet(1));
    EXPECT_FALSE(watch.quiet(2));
}

}  // namespace
}  // namespace zolto::test
