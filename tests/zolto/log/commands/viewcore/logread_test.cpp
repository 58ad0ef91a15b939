#include "zolto/log/commands/viewcore/logread.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <thread>

#include <fcntl.h>
#include <sys/uio.h>

#include <cstring>
#include <unistd.h>

#include "tests/zolto/log/commands/viewcore/print.hpp"
#include "zolto/log/commands/viewcore/async.hpp"
#include "zolto/log/commands/viewcore/errors.hpp"
#include "zolto/log/commands/viewcore/logpages.hpp"
#include "zolto/log/commands/viewcore/openfiles.hpp"
#include "zolto/log/commands/settings/settings.hpp"
#include "tests/support/tempdir.hpp"

namespace zolto::log::commands::viewcore {
namespace {

namespace fs = std::filesystem;

class LogFile : public ::testing::Test {
protected:
    std::string write(const std::string& content, const std::string& name = "task.log") {
        return tmp_.write(name, content);
    }
    tests::support::TempDir tmp_{"viewcore"};
    fs::path dir_ = tmp_.path();
};

// "l0\n" .. "l4\n" without LF on the last one: 14 bytes.
const std::string kFive = "l0\nl1\nl2\r\nl3\nl4";

TEST_F(LogFile, ReadBytesWindows) {
    auto p = write(kFive);
    struct Case {
        std::int64_t start, size, offset, limit;
        std::int64_t count;
        std::string content;
    } cases[] = {
        {0, -1, 0, 0, 15, kFive},           // whole file, count is its size
        {3, 6, 0, 0, 6, "l1\nl2\r"},        // the window alone
        {3, 6, 2, 3, 6, "\nl2"},            // part of the window
        {3, 6, 4, 10, 6, "2\r"},            // limit cut to the window's end
        {3, 6, 2, 0, 6, ""},                // limit 0 reads nothing
        {3, 6, 1, -1, 6, "1\nl2\r"},        // negative limit: to the end of the window
        {3, 6, 6, 5, 6, ""},                // offset at the end
        {0, 0, 20, 5, 15, ""},              // offset past the end
        // A window from inside the file to its end counts from its start.
        {3, -1, 0, 0, 12, "l1\nl2\r\nl3\nl4"},
        {3, 0, 10, 5, 12, "l4"},
        {3, -1, 12, 5, 12, ""},             // the pager's last offset is empty
        {20, -1, 0, 0, 0, ""},              // a window starting past the end is empty
        // A negative offset never reaches before the window.
        {3, 6, -3, 0, 6, ""},
        {3, 6, -3, 5, 6, "l1"},
        {3, 6, -3, -1, 6, "l1\nl2\r"},
        {3, 6, -100, 200, 6, "l1\nl2\r"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.start) + "/" + std::to_string(c.size) + " " + std::to_string(c.offset) + "," +
                     std::to_string(c.limit));
        Value page = read_bytes_page(p, c.start, c.size, c.offset, c.limit);
        EXPECT_EQ(page, Value(Map{{"count", c.count}, {"file_content", c.content}}));
        // Key order too: the viewer reads the page as written.
        EXPECT_EQ(page.as_map().begin()->first, "count");
    }
    // The byte window and the lines of one section agree.
    for (std::int64_t start : {0, 3, 9}) {
        SCOPED_TRACE(start);
        EXPECT_EQ(read_bytes_page(p, start).at("file_content"), read_lines_page(p, {}, {}, start).at("file_content"));
    }
}

// Bounded pages: past settings::MAX_PAGE_BYTES a read fails with a clear
// error rather than holding it all; a line without a line feed counts whole.
TEST_F(LogFile, PagesAreBounded) {
    struct Bound {
        std::int64_t saved = settings::MAX_PAGE_BYTES;
        ~Bound() { settings::MAX_PAGE_BYTES = saved; }
    } restore;
    settings::MAX_PAGE_BYTES = 8;
    auto p = write(kFive);                                   // 15 bytes, lines of at most 4
    auto one_line = write(std::string(100, 'x'), "one.log");  // no line feed at all
    EXPECT_EQ(read_bytes_page(p, 0, -1, 0, 8).at("file_content"), Value("l0\nl1\nl2"));
    EXPECT_EQ(read_bytes_page(p, 0, -1, 8, -1).at("file_content"), Value("\r\nl3\nl4"));
    EXPECT_EQ(read_lines_page(p, 1, 2).at("file_content"), Value("l1\nl2\r\n"));
    EXPECT_EQ(read_lines_page(p, -2, 9).at("file_content"), Value("l3\nl4"));
    struct Case {
        const char* what;
        std::function<void()> read;
    } cases[] = {
        {"whole byte window", [&] { read_bytes_page(p); }},
        {"byte page to the window end", [&] { read_bytes_page(p, 0, -1, 2, -1); }},
        {"all lines", [&] { read_lines_page(p); }},
        {"many lines", [&] { read_lines_page(p, 0, 5); }},
        {"many last lines", [&] { read_lines_page(p, -5, 10); }},
        {"one long line", [&] { read_lines_page(one_line, 0, 1); }},
        {"counting past a long line", [&] { read_lines_page(one_line, 5, 1); }},
        {"scanning a long line", [&] {
             WindowLineReader r(one_line, 0, -1);
             std::string_view line;
             while (r.next(line)) {
             }
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        try {
            c.read();
            ADD_FAILURE() << "no error";
        } catch (const ValueError& e) {
            EXPECT_NE(std::string(e.what()).find("bound of 8 bytes"), std::string::npos) << e.what();
        }
    }
}

TEST_F(LogFile, ReadLinesPages) {
    auto p = write(kFive);
    using O = std::optional<std::int64_t>;
    struct Case {
        std::int64_t start, size;
        O offset, limit;
        std::int64_t count;
        std::string content;
    } cases[] = {
        {0, -1, {}, {}, 5, kFive},
        {0, -1, 1, 2, 5, "l1\nl2\r\n"},
        {0, -1, 3, 10, 5, "l3\nl4"},
        {0, -1, 7, 2, 5, ""},
        {0, -1, -2, 1, 5, "l3\n"},
        // The page is lines[offset:offset + limit], as slices count.
        {0, -1, -2, 5, 5, ""},
        {0, -1, -2, 9, 5, "l3\nl4"},
        {0, -1, -9, 6, 5, "l0\nl1\n"},
        {0, -1, -3, 2, 5, "l2\r\nl3\n"},
        {0, -1, -3, -1, 5, ""},
        {0, -1, 1, -1, 5, ""},
        {0, -1, 3, -2, 5, ""},
        // A window of 6 bytes ending at a line end also yields the next line.
        {0, 6, {}, {}, 3, "l0\nl1\nl2\r\n"},
        // One ending mid-line stops with that line.
        {3, 4, {}, {}, 2, "l1\nl2\r\n"},
        {3, 4, 0, 1, 2, "l1\n"},
    };
    for (const auto& c : cases) {
        Value page = read_lines_page(p, c.offset, c.limit, c.start, c.size);
        EXPECT_EQ(page.at("count"), Value(c.count));
        EXPECT_EQ(page.at("file_content"), Value(c.content))
            << c.start << "/" << c.size << " " << c.offset.value_or(99) << "," << c.limit.value_or(99);
    }
}

TEST_F(LogFile, Failures) {
    auto missing = (dir_ / "nope.log").string();
    EXPECT_THROW(read_bytes_page(missing), FileNotFoundError);
    EXPECT_THROW(read_bytes_page(missing, 0, 10), FileNotFoundError);
    // Also when the page asked for lies at or past the window's end.
    EXPECT_THROW(read_bytes_page(missing, 0, 10, 10, 5), FileNotFoundError);
    EXPECT_THROW(read_bytes_page(missing, 4, 10, 25, 0), FileNotFoundError);
    EXPECT_THROW(read_lines_page(missing), FileNotFoundError);
    EXPECT_THROW(read_lines_page(""), FileNotFoundError);
    auto p = write(kFive);
    EXPECT_THROW(read_lines_page(p, 1, std::nullopt), TypeError);
    EXPECT_THROW(read_lines_page(p, std::nullopt, 1), TypeError);
    try {
        read_bytes_page(missing);
    } catch (const FileError& e) {
        EXPECT_EQ(e.path(), missing);
        EXPECT_EQ(e.error_number(), ENOENT);
    }
}

// Lines longer than the reader's chunk and many chunks: the reader must
// agree with a plain split of the file.
TEST_F(LogFile, ReaderAgreesWithSplitAcrossChunks) {
    std::mt19937 rng(7);
    std::string content;
    std::vector<std::string> lines;
    for (int i = 0; i < 3000; ++i) {
        size_t len = i == 1500 ? (3u << 20) : rng() % 3000;
        std::string line(len, static_cast<char>('a' + i % 26));
        line += '\n';
        lines.push_back(line);
        content += line;
    }
    content += "tail";
    lines.push_back("tail");
    auto p = write(content);
    WindowLineReader r(p, 0, -1);
    std::string_view line;
    size_t i = 0;
    std::int64_t pos = 0;
    while (r.next(line)) {
        ASSERT_LT(i, lines.size());
        ASSERT_EQ(line, lines[i]) << i;
        ASSERT_EQ(r.line_offset(), pos);
        pos += static_cast<std::int64_t>(line.size());
        ++i;
    }
    EXPECT_EQ(i, lines.size());
    Value page = read_lines_page(p, 2990, 5);
    EXPECT_EQ(page.at("count"), Value(static_cast<long>(lines.size())));
    EXPECT_EQ(page.at("file_content"), Value(lines[2990] + lines[2991] + lines[2992] + lines[2993] + lines[2994]));
    page = read_lines_page(p, -2, 1);
    EXPECT_EQ(page.at("file_content"), Value(lines[2999]));
    page = read_lines_page(p, -1, 5000);
    EXPECT_EQ(page.at("file_content"), Value("tail"));
}


// ---------------------------------------------------------------- reads on the loop

// Stands in for the kernel's positioned read: a read without RWF_NOWAIT
// always works; one with it finds the file's first `cached` bytes in
// memory and the rest on disk (-1: all in memory). Records who asked what.
struct FakeDisk {
    struct Call {
        bool nowait;
        std::thread::id thread;
    };
    static inline std::mutex mutex;
    static inline std::vector<Call> calls;
    static inline std::int64_t cached = -1;

    static ssize_t read(int fd, char* buf, size_t n, off_t pos, int flags) {
        const bool nowait = (flags & RWF_NOWAIT) != 0;
        {
            std::lock_guard lock(mutex);
            calls.push_back({nowait, std::this_thread::get_id()});
        }
        if (nowait && cached >= 0) {
            if (pos >= cached) {
                errno = EAGAIN;
                return -1;
            }
            n = std::min<size_t>(n, static_cast<size_t>(cached - pos));
        }
        return ::pread(fd, buf, n, pos);
    }
    explicit FakeDisk(std::int64_t in_memory) {
        calls.clear();
        cached = in_memory;
        detail::set_positioned_read(&FakeDisk::read);
    }
    ~FakeDisk() { detail::set_positioned_read(nullptr); }
    static std::vector<Call> taken() {
        std::lock_guard lock(mutex);
        return calls;
    }
};

// Pages read without waiting give what the blocking reads give; a page that
// is not all in memory, or is too big for the loop, is refused with
// WouldBlock and no partial answer.
TEST_F(LogFile, LoopReadsAgreeOrRefuse) {
    auto p = write(kFive);
    using O = std::optional<std::int64_t>;
    struct Case {
        std::int64_t start, size, offset, limit;
    } bytes[] = {{0, -1, 0, 0}, {3, 6, 2, 3}, {3, 6, 1, -1}, {3, -1, 12, 5}, {0, 0, 20, 5}, {3, 6, -3, 5}};
    struct LineCase {
        std::int64_t start, size;
        O offset, limit;
    } lines[] = {{0, -1, {}, {}}, {0, -1, 1, 2}, {0, -1, -2, 9}, {3, 4, 0, 1}, {0, 6, {}, {}}};
    {
        FakeDisk all(-1);
        for (const auto& c : bytes) {
            SCOPED_TRACE("bytes " + std::to_string(c.start) + "/" + std::to_string(c.size) + " " +
                         std::to_string(c.offset) + "," + std::to_string(c.limit));
            EXPECT_EQ(read_bytes_page(*open_file(p), c.start, c.size, c.offset, c.limit, Wait::never),
                      read_bytes_page(p, c.start, c.size, c.offset, c.limit));
        }
        for (const auto& c : lines) {
            SCOPED_TRACE("lines " + std::to_string(c.start) + "/" + std::to_string(c.size));
            EXPECT_EQ(read_lines_page(open_file(p), c.offset, c.limit, c.start, c.size, Wait::never),
                      read_lines_page(p, c.offset, c.limit, c.start, c.size));
        }
    }
    for (std::int64_t in_memory : {0, 4}) {
        SCOPED_TRACE(in_memory);
        FakeDisk part(in_memory);
        EXPECT_THROW(read_bytes_page(*open_file(p), 0, -1, 0, 0, Wait::never), WouldBlock);
        EXPECT_THROW(read_lines_page(open_file(p), 1, 2, 0, -1, Wait::never), WouldBlock);
        EXPECT_FALSE(read_bytes_now(p, 0, -1, 0, 0).has_value());
        // A page read before any byte is needed still answers.
        EXPECT_EQ(read_bytes_page(*open_file(p), 3, 6, 6, 5, Wait::never), read_bytes_page(p, 3, 6, 6, 5));
    }
    // Bigger than a loop read may be: refused before anything is read.
    auto big = write(std::string(static_cast<size_t>(LOOP_READ_BYTES) + 1, 'x') + "\n", "big.log");
    FakeDisk all(-1);
    EXPECT_THROW(read_bytes_page(*open_file(big), 0, -1, 0, 0, Wait::never), WouldBlock);
    EXPECT_TRUE(FakeDisk::taken().empty());
    EXPECT_THROW(read_lines_page(open_file(big), {}, {}, 0, -1, Wait::never), WouldBlock);
    EXPECT_EQ(read_bytes_page(*open_file(big), 0, -1, 0, 10, Wait::never).at("file_content"), Value("xxxxxxxxxx"));
    // Failures that do not depend on the disk are the same either way.
    EXPECT_THROW(read_bytes_page(*open_file(p), -1, -1, 0, 0, Wait::never), ValueError);
    EXPECT_THROW(read_lines_page(open_file(p), 1, std::nullopt, 0, -1, Wait::never), TypeError);
    EXPECT_THROW(run_until_complete(read_bytes_async((dir_ / "nope.log").string())), FileNotFoundError);
}

// The awaited pages: read on the calling loop when in memory, else read
// again whole on the worker pool; the answer is the same either way.
TEST_F(LogFile, AwaitedPagesFallBackToThePool) {
    const std::string content = kFive + "\n\xff\xfe" "end\n";
    auto p = write(content);
    const Value whole = Value(Map{{"count", static_cast<std::int64_t>(content.size())},
                                  {"file_content", repair_utf8(content)}});
    const Value two_lines = Value(Map{{"count", 6}, {"file_content", "l1\nl2\r\n"}});
    const auto loop = std::this_thread::get_id();
    for (std::int64_t in_memory : {-1, 0, 5}) {
        SCOPED_TRACE(in_memory);
        FakeDisk disk(in_memory);
        EXPECT_EQ(run_until_complete(read_bytes_async(p)), whole);
        EXPECT_EQ(run_until_complete(read_lines_async(p, 1, 2)), two_lines);
        const auto calls = FakeDisk::taken();
        ASSERT_FALSE(calls.empty());
        EXPECT_TRUE(calls.front().nowait);
        EXPECT_EQ(calls.front().thread, loop);
        for (const auto& call : calls) {
            // Every read without RWF_NOWAIT is the pool's, and only a page
            // not in memory makes one.
            EXPECT_EQ(call.nowait, call.thread == loop);
            if (in_memory < 0) {
                EXPECT_TRUE(call.nowait);
            }
        }
        if (in_memory >= 0) {
            EXPECT_TRUE(std::any_of(calls.begin(), calls.end(), [](const auto& c) { return !c.nowait; }));
        }
    }
}

// Kept descriptors: one per path, least recently used dropped first, all of
// a group dropped by forget; a descriptor handed out outlives its dropping.
TEST_F(LogFile, OpenFileCacheKeepsAndForgets) {
    auto a = write("a-content", "a.log");
    auto b = write("b-content", "b.log");
    auto c = write("c-content", "c.log");
    OpenFileCache cache(2);
    OpenFilePtr fa = cache.open(a, "g1");
    EXPECT_EQ(cache.open(a, "g1"), fa);
    cache.open(b, "g2");
    cache.open(a, "g1");  // a used after b
    cache.open(c, "g1");
    EXPECT_TRUE(cache.contains(a));
    EXPECT_FALSE(cache.contains(b));
    EXPECT_TRUE(cache.contains(c));
    EXPECT_EQ(cache.size(), 2u);

    // Replaced under its name, as an extraction does: the kept descriptor
    // shows the old file until its group is forgotten.
    const std::string fresh = (dir_ / "a.tmp").string();
    std::ofstream(fresh, std::ios::binary) << "a-replaced";
    fs::rename(fresh, a);
    EXPECT_EQ(read_bytes_page(*cache.open(a, "g1"), 0, -1, 0, 0).at("file_content"), Value("a-content"));
    cache.forget("g2");
    EXPECT_EQ(cache.size(), 2u);
    cache.forget("g1");
    EXPECT_EQ(cache.size(), 0u);
    EXPECT_EQ(read_bytes_page(*cache.open(a, "g1"), 0, -1, 0, 0).at("file_content"), Value("a-replaced"));
    EXPECT_EQ(read_bytes_page(*fa, 0, -1, 0, 0).at("file_content"), Value("a-content"));

    EXPECT_THROW(cache.open((dir_ / "nope.log").string(), "g1"), FileNotFoundError);
    OpenFileCache none(0);
    none.open(a, "g1");
    EXPECT_EQ(none.size(), 0u);
}

// Opening below a tree follows no link and leaves it by no way, with
// openat2 and with the walk used where the kernel lacks it.
TEST(OpenBeneath, NoLinkIsFollowedAndNoWayLeadsOut) {
    tests::support::TempDir tmp;
    const fs::path root = tmp.path() / "root";
    const fs::path outside = tmp.path() / "outside";
    tests::support::write_file(root / "logs" / "a.log", "inside\n");
    tests::support::write_file(outside / "secret.log", "secret\n");
    fs::create_directory_symlink(outside, root / "linked");
    fs::create_symlink(outside / "secret.log", root / "logs" / "b.log");
    struct Case {
        std::string relative;
        int err;  // 0: opens
    };
    const Case cases[] = {
        {"logs/a.log", 0}, {"logs//a.log", 0}, {"logs", 0}, {"", 0},
        {"linked/secret.log", ELOOP}, {"logs/b.log", ELOOP}, {"linked", ELOOP},
        {"../outside/secret.log", EXDEV}, {"logs/../../outside/secret.log", EXDEV}, {"missing.log", ENOENT},
    };
    const int root_fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(root_fd, 0);
    for (const bool openat2 : {true, false}) {
        detail::have_openat2 = openat2;
        for (const Case& c : cases) {
            SCOPED_TRACE(c.relative + (openat2 ? " (openat2)" : " (walk)"));
            const int fd = open_beneath(root_fd, c.relative, O_RDONLY);
            const int err = fd < 0 ? errno : 0;
            if (fd >= 0) ::close(fd);
            EXPECT_EQ(err, c.err) << std::strerror(err);
        }
        const OpenFile tree(::dup(root_fd), root.string());
        // To a reader a link below the tree is a file that is not there.
        EXPECT_THROW(open_file_beneath(tree, (root / "linked" / "secret.log").string()), FileNotFoundError);
        EXPECT_THROW(open_file_beneath(tree, (root / "logs" / "b.log").string()), FileNotFoundError);
        char buf[16] = {};
        const OpenFilePtr inside = open_file_beneath(tree, (root / "logs" / "a.log").string());
        EXPECT_EQ(::pread(inside->fd(), buf, sizeof buf, 0), 7);
    }
    detail::have_openat2 = true;
    ::close(root_fd);
}

// A source's hidden paths open as files that are not there, however the
// path is spelt; the others open as usual.
TEST(FileSource, HiddenPathsAreNotThere) {
    tests::support::TempDir tmp;
    const fs::path root = tmp.path() / "root";
    tests::support::write_file(root / ".own", "own\n");
    tests::support::write_file(root / "logs" / "a.log", "inside\n");
    const int root_fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(root_fd, 0);
    OpenFileCache cache(4);
    FileSource source{&cache, root.string(), std::make_shared<const OpenFile>(root_fd, root.string()),
                      [](std::string_view relative) { return relative == ".own"; }};
    for (const std::string path : {"/.own", "/logs/../.own", "/./.own"}) {
        SCOPED_TRACE(path);
        EXPECT_THROW(source.open(root.string() + path, Wait::disk), FileNotFoundError);
    }
    EXPECT_NE(source.open((root / "logs" / "a.log").string(), Wait::disk), nullptr);
    EXPECT_EQ(cache.size(), 1u);
}

}  // namespace
}  // namespace zolto::log::commands::viewcore
