#include "tests/zolto/log/commands/archiveindex/index_env.hpp"

#include <sys/fsuid.h>
#include <unistd.h>

#include <functional>

namespace zolto::test {
namespace {

using commands::archiveindex::find_all_archives;
using Paths = std::vector<fs::path>;

using SearchTest = IndexEnv;

// The line names every directory searched: both roots, and the configured
// directory when there is one.
TEST_F(SearchTest, NothingFoundLogsTheFolderWordAndEveryDirectorySearched) {
    configure(root / "configured-but-missing");
    EXPECT_TRUE(find_all_archives().empty());
    ASSERT_EQ(capture->messages.size(), 1u);
    EXPECT_EQ(capture->messages[0], "No archive file was found under the following directories:\n" +
                                        shared_root().string() + "\n" + user_root().string() + "\n" +
                                        (root / "configured-but-missing").string());

    capture->messages.clear();
    EXPECT_TRUE(find_all_archives(true).empty());
    ASSERT_EQ(capture->messages.size(), 1u);
    EXPECT_EQ(capture->messages[0], "No runinfo file was found under the following directories:\n" +
                                        shared_root("runinfo").string() + "\n" + user_root("runinfo").string());
}

TEST_F(SearchTest, AllRootsAtAnyDepthOrderedByModificationTime) {
    const auto a = zip_at(shared_root() / "a.zip", 1000);
    const auto b = zip_at(user_root() / "x" / "y" / "b.zip", 3000);
    const auto c = zip_at(root / "conf" / "c.zip", 2000);
    fs::create_directories(shared_root() / "not-a-zip");
    std::ofstream(shared_root() / "notes.txt") << "x";
    configure(root / "conf");

    struct Case {
        bool reverse;
        Paths expected;
    } cases[] = {{true, {b, c, a}}, {false, {a, c, b}}};
    for (const auto& tc : cases) EXPECT_EQ(find_all_archives(false, tc.reverse), tc.expected) << tc.reverse;
    EXPECT_TRUE(capture->messages.empty());
}

TEST_F(SearchTest, MissingConfiguredDirectoryContributesNothing) {
    const auto a = zip_at(user_root() / "a.zip", 1000);
    configure(root / "nowhere");
    EXPECT_EQ(find_all_archives(), Paths{a});
}

TEST_F(SearchTest, OverlappingRootsListAnArchiveTwice) {
    const auto a = zip_at(shared_root() / "a.zip", 1000);
    configure(shared_root());
    EXPECT_EQ(find_all_archives(), (Paths{a, a}));
}

TEST_F(SearchTest, EqualTimesKeepDiscoveryOrderBothWays) {
    // Discovery: shared root, per-user root, configured; within a directory
    // its own entries in name order, then its subdirectories.
    const Paths expected = {
        zip_at(shared_root() / "z.zip", 5000),      zip_at(shared_root() / "sub" / "a.zip", 5000),
        zip_at(user_root() / "b.zip", 5000),        zip_at(user_root() / "c.zip", 5000),
        zip_at(root / "conf" / "m.zip", 5000),
    };
    configure(root / "conf");
    EXPECT_EQ(find_all_archives(false, true), expected);
    EXPECT_EQ(find_all_archives(false, false), expected);
}

TEST_F(SearchTest, LiveModeListsRunInfoDirectoriesByTheirOwnTime) {
    const fs::path run1 = shared_root("runinfo") / "run1";
    const fs::path run2 = user_root("runinfo") / "jobs" / "run2";
    for (const auto& d : {run1, run2}) {
        fs::create_directories(d);
        std::ofstream(d / "reporter.sock");
        std::ofstream(d / "TaskLog.job");
    }
    // The sockets' own times point the other way: the directories count.
    set_mtime(run1 / "reporter.sock", 9000);
    set_mtime(run2 / "reporter.sock", 1000);
    set_mtime(run1, 2000);
    set_mtime(run2, 3000);
    zip_at(shared_root() / "ignored.zip", 4000);
    EXPECT_EQ(find_all_archives(true, true), (Paths{run2, run1}));
    EXPECT_EQ(find_all_archives(true, false), (Paths{run1, run2}));

    configure(root / "conf-live", "runinfo.directory");
    fs::create_directories(root / "conf-live" / "r3");
    std::ofstream(root / "conf-live" / "r3" / "reporter.sock");
    set_mtime(root / "conf-live" / "r3", 1000);
    EXPECT_EQ(find_all_archives(true, false), (Paths{root / "conf-live" / "r3", run1, run2}));
}

// A match whose time cannot be read is skipped, with a line that says why;
// the rest is still found.
TEST_F(SearchTest, MatchWhoseTimeCannotBeReadIsSkippedSayingWhy) {
    const auto a = zip_at(shared_root() / "a.zip", 1000);
    struct Case {
        const char* name;
        std::function<void(const fs::path& zip)> make;
        int level;
        std::string why;
    } cases[] = {
        {"link to nothing", [&](const fs::path& zip) { fs::create_symlink(root / "gone", zip); },
         facility::logging::INFO, "it is a link to nothing (" + (root / "gone").string() + ")"},
        {"link to a link to nothing",
         [&](const fs::path& zip) {
             fs::create_symlink(root / "gone", root / "hop");
             fs::create_symlink(root / "hop", zip);
         },
         facility::logging::INFO, "it is a link to nothing (" + (root / "hop").string() + ")"},
        {"link to itself", [](const fs::path& zip) { fs::create_symlink(zip, zip); }, facility::logging::WARNING,
         "it cannot be read (Too many levels of symbolic links)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        capture->clear();
        const fs::path zip = shared_root() / "b.zip";
        c.make(zip);
        EXPECT_EQ(find_all_archives(), Paths{a});
        ASSERT_EQ(capture->records.size(), 1u) << ::testing::PrintToString(capture->messages);
        EXPECT_EQ(capture->records[0].message, "Skipping " + zip.string() + ": " + c.why);
        EXPECT_EQ(capture->records[0].level, c.level);
        fs::remove(zip);
        fs::remove(root / "hop");
    }
}

TEST_F(SearchTest, OnlyRegularFilesAndLinksToThemAreArchives) {
    const auto a = zip_at(shared_root() / "a.zip", 1000);
    // A folder of that name is searched, not listed; a FIFO is passed over
    // unopened, also behind a link; a link to a zip counts.
    const auto inner = zip_at(shared_root() / "folder.zip" / "b.zip", 2000);
    ASSERT_EQ(::mkfifo((shared_root() / "fifo.zip").c_str(), 0600), 0);
    fs::create_symlink(shared_root() / "fifo.zip", shared_root() / "fifolink.zip");
    fs::create_symlink(a, shared_root() / "link.zip");
    EXPECT_EQ(find_all_archives(false, false), (Paths{a, shared_root() / "link.zip", inner}));
    EXPECT_TRUE(capture->messages.empty());
}

// A directory that cannot be read is skipped with a warning naming it,
// whether it is a root (here a file configured as one) or below one; the
// rest is still found.
TEST_F(SearchTest, DirectoriesThatCannotBeReadAreSkippedWithAWarning) {
    const auto a = zip_at(user_root() / "a.zip", 1000);
    zip_at(user_root() / "locked" / "b.zip", 2000);
    std::ofstream(root / "plain-file") << "x";
    configure(root / "plain-file");
    // Root reads every directory: the search runs as nobody for its file
    // access (this thread only), which may pass the test's own directories.
    fs::permissions(root, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    fs::permissions(user_root() / "locked", fs::perms::none);
    const bool as_root = ::geteuid() == 0;
    if (as_root) ::setfsuid(65534);
    const Paths found = find_all_archives();
    if (as_root) ::setfsuid(0);
    fs::permissions(user_root() / "locked", fs::perms::owner_all);

    EXPECT_EQ(found, Paths{a});
    const std::string warnings[] = {
        "Skipping " + (user_root() / "locked").string() + ": it cannot be read (Permission denied)",
        "Skipping " + (root / "plain-file").string() + ": it cannot be read (Not a directory)",
    };
    ASSERT_EQ(capture->records.size(), std::size(warnings)) << ::testing::PrintToString(capture->messages);
    for (std::size_t i = 0; i < std::size(warnings); ++i) {
        EXPECT_EQ(capture->records[i].message, warnings[i]);
        EXPECT_EQ(capture->records[i].level, facility::logging::WARNING);
    }
}

}  // namespace
}  // namespace zolto::test
