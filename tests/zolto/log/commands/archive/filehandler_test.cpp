/*
 * Checks FileHandler's directory listing, its confinement of request names to its directory, the
 * suffix-based MIME guess, and its three readers: read_file, read_bytes and read_lines. Each
 * fixture test writes files into a fresh run directory under a scratch TempDir, builds a handler
 * on it and drives the handler's awaitables to completion with run. Files written beside the run
 * directory serve as targets that must be refused. Listings are reduced by shape to one string per
 * entry, so a whole tree compares in one assertion. Table tests walk case arrays and print the
 * failing case with each mismatch.
 */
#include "zolto/log/commands/archive/filehandler.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <climits>
#include <functional>

#include "tests/support/capture.hpp"
#include "tests/support/coro.hpp"
#include "tests/support/deeptree.hpp"
#include "tests/support/tempdir.hpp"
#include "tests/support/zip.hpp"
#include "tests/zolto/log/commands/viewcore/print.hpp"
#include "zolto/log/commands/archive/mimetypes.hpp"
#include "zolto/log/commands/viewcore/async.hpp"
#include "zolto/log/commands/viewcore/errors.hpp"
#include "zolto/log/commands/viewcore/tree.hpp"

namespace zolto::log::commands::archive {

using namespace viewcore;
namespace asio = boost::asio;
namespace {

namespace fs = std::filesystem;
using tests::support::TempDir;
using tests::support::make_deep_chain;
using tests::support::write_file;

using tests::support::run;

// id, parent_id and item_path of every entry, in order.
std::vector<std::string> shape(const List& entries) {
    // Each entry becomes "item_path id parent_id", e.g. "logs/x.log 1-0 0-2". parent_id goes
    // through text_form because it is the int 0 at the top level and a string id below, as
    // ListingDescendsInPreOrder checks.
    std::vector<std::string> out;
    for (const Value& e : entries)
        out.push_back(std::string(e.at("item_path").as_string()) + " " + std::string(e.at("id").as_string()) + " " +
                      text_form(e.at("parent_id")));
    return out;
}

class FileHandlerTest : public ::testing::Test {
protected:
    // TempDir removes scratch with the test. root is a directory inside it, so files put straight
    // into scratch.path() lie outside the handler's directory.
    TempDir scratch;
    fs::path root = scratch.path() / "run";
    void SetUp() override { fs::create_directory(root); }
};

TEST_F(FileHandlerTest, ListingSortsNumbersAndHides) {
    write_file(root / "B.txt", "bb");
    write_file(root / "a.log", "a");
    write_file(root / "__pycache__" / "m.pyc", "x");
    write_file(root / "c.pyc", "x");
    write_file(root / "X.PYC", "x");
    write_file(root / ".parsing", "");
    FileHandler handler(root);
    List entries = run(handler.listdir());
    // Ids give the position in a case-insensitive sort that still counts hidden entries: .parsing
    // 0, __pycache__ 1 (hidden), a.log 2, B.txt 3, c.pyc 4 (hidden), X.PYC 5. The upper-case .PYC
    // suffix is not hidden.
    EXPECT_EQ(shape(entries), (std::vector<std::string>{".parsing 0-0 0", "a.log 0-2 0", "B.txt 0-3 0", "X.PYC 0-5 0"}));
    const Value& b = entries[2];
    EXPECT_EQ(b.at("file_name"), Value("B.txt"));
    EXPECT_EQ(b.at("file_size"), Value(2));
    EXPECT_EQ(b.at("is_dir"), Value(false));
    // Top-level entries carry the integer 0 as parent, not a string id.
    EXPECT_TRUE(entries[0].at("parent_id").is_int());
}

TEST_F(FileHandlerTest, ListingDescendsInPreOrder) {
    write_file(root / "a.txt", "");
    write_file(root / "b.txt", "");
    write_file(root / "logs" / "x.log", "xx");
    write_file(root / "more" / "y.log", "");
    write_file(root / "more" / "deep" / "taskresults" / "hidden", "");
    write_file(root / "more" / "deep" / "z", "");
    FileHandler handler(root);
    List entries = run(handler.listdir());
    // An id is the entry's depth and its position among its folder's entries, hidden ones
    // included. Ids therefore repeat across folders (logs/x.log and more/deep are both 1-0), and
    // only parent_id ties a child to its folder. Each folder's contents follow it directly:
    // more/deep/z (2-1, after the hidden taskresults at 2-0) comes before more/y.log.
    EXPECT_EQ(shape(entries), (std::vector<std::string>{
                                  "a.txt 0-0 0",
                                  "b.txt 0-1 0",
                                  "logs 0-2 0",
                                  "logs/x.log 1-0 0-2",
                                  "more 0-3 0",
                                  "more/deep 1-0 0-3",
                                  "more/deep/z 2-1 1-0",
                                  "more/y.log 1-1 0-3",
                              }));
    EXPECT_EQ(entries[2].at("is_dir"), Value(true));
    EXPECT_TRUE(entries[3].at("parent_id").is_string());

    // A sub-folder lists from depth 0 unless told otherwise.
    EXPECT_EQ(shape(run(handler.listdir("more/deep"))), (std::vector<std::string>{"more/deep/z 0-1 0"}));
    // The second and third arguments set the depth and the parent id given to the listed folder's
    // own entries: 3 and "7-7" make x.log 3-0 with parent 7-7.
    EXPECT_EQ(shape(run(handler.listdir("logs", 3, Value("7-7")))), (std::vector<std::string>{"logs/x.log 3-0 7-7"}));
}

TEST_F(FileHandlerTest, CurrentDirectoryHidesOnlyBelowTheTop) {
    write_file(root / "__pycache__" / "keep", "");
    write_file(root / "c.pyc", "");
    write_file(root / "sub" / "__pycache__" / "gone", "");
    write_file(root / "sub" / "d.pyo", "");
    fs::path before = fs::current_path();
    fs::current_path(root);
    // The handler is built on "." so its root is the relative current directory. The top-level
    // __pycache__ and its file are listed, but sub/__pycache__ is not. c.pyc (position 0-1) and
    // sub/d.pyo are hidden at both levels.
    FileHandler handler(".");
    List entries = run(handler.listdir());
    // The working directory is restored before any check, so a failing expectation cannot leave
    // later tests running inside root.
    fs::current_path(before);
    EXPECT_EQ(shape(entries), (std::vector<std::string>{"__pycache__ 0-0 0", "__pycache__/keep 1-0 0-0", "sub 0-2 0"}));
}

TEST_F(FileHandlerTest, DanglingLinksAndLinkCyclesDoNotSpoilTheListing) {
    write_file(root / "sub" / "f", "");
    fs::create_symlink("missing-target", root / "dangling");
    fs::create_symlink("..", root / "sub" / "up");
    FileHandler handler(root);
    List entries = run(handler.listdir());
    // sub/up points back at root yet adds no entries below it, so the walk does not go through the
    // link into a folder. dangling is listed as a plain entry whose size is that of the link
    // itself, the length of its target text.
    EXPECT_EQ(shape(entries), (std::vector<std::string>{"dangling 0-0 0", "sub 0-1 0", "sub/f 1-0 0-1", "sub/up 1-1 0-1"}));
    EXPECT_EQ(entries[0].at("is_dir"), Value(false));
    EXPECT_EQ(entries[0].at("file_size"), Value(static_cast<int>(std::string("missing-target").size())));
    EXPECT_EQ(entries[3].at("is_dir"), Value(true));
}

TEST_F(FileHandlerTest, MissingFolderFails) {
    FileHandler handler(root);
    // A missing sub-folder and a handler whose whole root is absent both surface as
    // FileNotFoundError, not as an empty list.
    EXPECT_THROW(run(handler.listdir("nope")), FileNotFoundError);
    FileHandler gone(scratch.path() / "gone");
    EXPECT_THROW(run(gone.listdir()), FileNotFoundError);
}

// A tree deeper than a path may name (one crafted zip member can make
// one): listed down to the path limit, in one pass that keeps no call
// frame, path or descriptor per level; what lies deeper could be opened
// by no request, and is left out with a warning.
TEST_F(FileHandlerTest, DeepTreeIsListedDownToThePathLimit) {
    write_file(root / "top.txt", "x");
    make_deep_chain(root, 2600, "ab", "bottom.txt", "x");
    tests::support::LoggerCapture log("zolto.log.commands.archive", facility::logging::WARNING);
    FileHandler handler(root);
    List entries = run(handler.listdir());
    // Folder k (from 1) has the path root + k times "/ab".
    const std::size_t listed = (PATH_MAX - 1 - root.string().size()) / 3;
    // The listed folders come first, each inside the one before. top.txt, sorting after ab,
    // follows them as the last of listed + 1 entries. The file at the chain's bottom is not
    // reached.
    ASSERT_EQ(entries.size(), listed + 1);
    EXPECT_EQ(entries[0].at("item_path"), Value("ab"));
    EXPECT_EQ(entries[listed - 1].at("id"), Value(std::to_string(listed - 1) + "-0"));
    EXPECT_EQ(entries[listed - 1].at("parent_id"), Value(std::to_string(listed - 2) + "-0"));
    EXPECT_EQ(entries[listed].at("item_path"), Value("top.txt"));
    // One warning covers the whole cut and counts a single entry, although the chain goes on for
    // 2600 levels: what lies under the first folder too deep to name is not counted.
    ASSERT_EQ(log.messages().size(), 1u);
    EXPECT_NE(log.messages()[0].find("1 entries left out"), std::string::npos) << log.messages()[0];
    std::error_code ec;
    // The chain is removed through remove_tree with an error code, so a failure to tear down a
    // tree this deep shows as a test failure.
    remove_tree(root, ec);
    EXPECT_FALSE(ec) << ec.message();
}

// The walk runs on the worker pool: the loop serves others meanwhile.
TEST_F(FileHandlerTest, ListingLeavesTheLoopFree) {
    for (int k = 0; k < 50; ++k) write_file(root / ("f" + std::to_string(k)), "");
    FileHandler handler(root);
    auto listing = [&]() -> asio::awaitable<std::size_t> {
        bool served = false;
        // This is posted before listdir starts. served is true afterwards only if the listing
        // suspended and let the loop run this handler while the walk went on.
        asio::post(co_await asio::this_coro::executor, [&served] { served = true; });
        List entries = co_await handler.listdir();
        EXPECT_TRUE(served) << "the listing held up the loop";
        co_return entries.size();
    };
    EXPECT_EQ(run(listing()), 50u);
}

TEST(Confinement, NamesStayInsideTheDirectory) {
    fs::path dir = "/srv/runs/r1";
    struct Case {
        std::string name;
        std::optional<std::string> expected;
    };
    // Names are judged against dir as paths. Dot and dot-dot segments and doubled slashes fold
    // away, and absolute names are kept when they lie under dir. A match is by whole component, so
    // /srv/runs/r10/x is refused although its text starts with /srv/runs/r1. A name with an
    // embedded NUL is refused too.
    const Case cases[] = {
        {"a/b", "/srv/runs/r1/a/b"},
        {"a/../b", "/srv/runs/r1/b"},
        {"./a//b/.", "/srv/runs/r1/a/b"},
        {"", "/srv/runs/r1"},
        {".", "/srv/runs/r1"},
        {"/srv/runs/r1/logs/x", "/srv/runs/r1/logs/x"},
        {"/srv/runs/r1", "/srv/runs/r1"},
        {"/srv/runs/r1/a/../b", "/srv/runs/r1/b"},
        {"../x", std::nullopt},
        {"a/../../x", std::nullopt},
        {"../r1/x", std::nullopt},
        {"/etc/passwd", std::nullopt},
        {"/srv/runs/r1/../r2/x", std::nullopt},
        {"/srv/runs/r10/x", std::nullopt},
        {std::string("a\0b", 3), std::nullopt},
    };
    for (const Case& c : cases) {
        auto got = confine_name(dir, c.name);
        if (c.expected) {
            ASSERT_TRUE(got) << c.name;
            // Results are compared after lexically_normal, so only the place named counts, not the
            // spelling confine_name returns.
            EXPECT_EQ(got->lexically_normal().string(), *c.expected) << c.name;
        } else {
            // The message is built only when the check fails, that is when got holds a path, so
            // dereferencing got there is defined.
            EXPECT_FALSE(got) << c.name << " -> " << got->string();
        }
    }
}

TEST(Confinement, RelativeDirectoryMatchesAbsoluteNames) {
    TempDir scratch;
    fs::path before = fs::current_path();
    fs::current_path(scratch.path());
    fs::create_directory("d");
    // With a relative dir "d", an absolute name under the current directory's d is accepted and
    // handed back in the relative form d/f. One under the sibling e is refused.
    auto inside = confine_name("d", (scratch.path() / "d" / "f").string());
    auto outside = confine_name("d", (scratch.path() / "e" / "f").string());
    fs::current_path(before);
    ASSERT_TRUE(inside);
    EXPECT_EQ(*inside, fs::path("d/f"));
    EXPECT_FALSE(outside);
}

TEST_F(FileHandlerTest, RefusedNamesFailBeforeTouchingTheDisk) {
    write_file(scratch.path() / "secret.txt", "secret");
    write_file(scratch.path() / "other" / "f", "");
    FileHandler handler(root);
    // ../secret.txt exists, yet both it and its absolute spelling are refused with ValueError, and
    // so is a listing of a folder outside root: the refusal comes from the name alone.
    EXPECT_THROW(run(handler.read_file("../secret.txt")), ValueError);
    EXPECT_THROW(run(handler.read_file((scratch.path() / "secret.txt").string())), ValueError);
    EXPECT_THROW(run(handler.listdir("../other")), ValueError);
    write_file(root / "b" / "ok.txt", "fine");
    // a/../b/ok.txt is accepted although root/a does not exist, because the name is folded to
    // b/ok.txt before the disk is touched.
    EXPECT_EQ(run(handler.read_file("a/../b/ok.txt")).at("file_content"), Value("fine"));
}

TEST(MimeGuess, SuffixTable) {
    // The suffix is matched without regard to case and read from the file name only. .tar.gz and
    // .tgz map to a tar type while .log.gz maps to nothing. The dot in a.b/c lies in a folder
    // name, and .bashrc and x. have no suffix to look up.
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"x.txt", "text/plain"},
        {"dir/X.TXT", "text/plain"},
        {"x.json", "application/json"},
        {"x.svg", "image/svg+xml"},
        {"x.svgz", "image/svg+xml"},
        {"x.tar.gz", "application/x-tar"},
        {"x.tgz", "application/x-tar"},
        {"x.log.gz", std::nullopt},
        {"x.log", std::nullopt},
        {"x.yaml", std::nullopt},
        {".bashrc", std::nullopt},
        {"a.b/c", std::nullopt},
        {"x.", std::nullopt},
    };
    for (const auto& [name, type] : cases) {
        auto got = guess_mime_type(name);
        // got is copied into an owned optional string so it compares with the table's expectations
        // whatever string-like type guess_mime_type returns.
        EXPECT_EQ(got ? std::optional<std::string>(std::string(*got)) : std::nullopt, type) << name;
    }
}

TEST_F(FileHandlerTest, ReadFileByType) {
    write_file(root / "notes", "plain\n");
    write_file(root / "pic.svg", "<svg/>");
    write_file(root / "doc.docx", "xml inside");
    write_file(root / "data.json", "{}");
    write_file(root / "two", "a\nb");
    FileHandler handler(root);

    Value plain = run(handler.read_file("notes"));
    // A readable text file gives its name, its full content and a content type; a name with no
    // suffix, like notes, gets text/plain.
    EXPECT_EQ(plain, Value(Map{{"file_name", "notes"}, {"file_content", "plain\n"}, {"content_type", "text/plain"}}));
    EXPECT_EQ(run(handler.read_file("pic.svg")).at("content_type"), Value("image/svg+xml"));
    EXPECT_EQ(run(handler.read_file("doc.docx")).at("file_content"), Value("xml inside"));

    Value refusal = Map{{"filename", "data.json"}, {"file_content", "Could not read file."}};
    // A .json file gets a refusal map instead of its content, keyed filename rather than
    // file_name. A missing .json gets the same refusal, so the type is judged before the file is
    // looked for, while a missing .txt throws.
    EXPECT_EQ(run(handler.read_file("data.json")), refusal);
    refusal.at("filename") = Value("missing.json");
    EXPECT_EQ(run(handler.read_file("missing.json")), refusal);

    // With the second argument true, the content is a list of lines, each keeping its newline, and
    // a last line without one is kept as well.
    EXPECT_EQ(run(handler.read_file("two", true)).at("file_content"), Value(List{Value("a\n"), Value("b")}));
    EXPECT_EQ(run(handler.read_file("two")).at("file_content"), Value("a\nb"));
    EXPECT_THROW(run(handler.read_file("missing.txt")), FileNotFoundError);
    // An empty name confines to root itself, which is a directory and so fails as a FileError.
    EXPECT_THROW(run(handler.read_file("")), FileError);  // the directory itself
}

TEST_F(FileHandlerTest, ReadBytesWindows) {
    std::string data;
    for (int i = 0; i < 1000; ++i) data += static_cast<char>('a' + i % 26);
    write_file(root / "log", data);
    const std::string path = (root / "log").string();
    FileHandler handler(root);
    struct Case {
        std::int64_t log_start, log_size, offset, limit;
        std::int64_t count;
        std::string content;
    };
    // count is the window's size: log_size when positive, otherwise the bytes from log_start to
    // the file's end (1000 - 100 = 900), even when the file holds less (start 990 gives 50). The
    // page runs from offset to offset + limit, measured from log_start and clipped to the window.
    // Offset 40, limit 20 in a 50-byte window gives bytes 40 to 50, and offset -200, limit 201
    // keeps only the window's first byte. Limit -1 reads to the window's end. Limit 0 reads the
    // whole window at offset 0 but nothing at offset 10.
    const Case cases[] = {
        {0, -1, 0, 0, 1000, data},
        {0, 0, 0, 0, 1000, data},
        {100, -1, 0, 0, 900, data.substr(100)},  // counted from the window's start
        {0, 50, 40, 20, 50, data.substr(40, 10)},
        {0, 50, 50, 20, 50, ""},
        {0, 50, 10, 0, 50, ""},
        {990, 50, 0, 0, 50, data.substr(990)},
        {2000, 50, 0, 0, 50, ""},
        {10, 100, 5, -1, 100, data.substr(15, 95)},  // to the window's end, not the file's
        {200, 100, -200, 0, 100, ""},                // never before the window
        {200, 100, -200, 201, 100, data.substr(200, 1)},
        {200, -1, 800, 10, 800, ""},
    };
    for (const Case& c : cases) {
        Value page = run(handler.read_bytes(path, c.log_start, c.log_size, c.offset, c.limit));
        EXPECT_EQ(ordered(page), ordered(Map{{"count", c.count}, {"file_content", c.content}}))
            << c.log_start << " " << c.log_size << " " << c.offset << " " << c.limit;
    }
    // A missing file is reported whatever page is asked for.
    EXPECT_THROW(run(handler.read_bytes((root / "missing").string(), 0, 50, 50, 1)), FileNotFoundError);
    EXPECT_THROW(run(handler.read_bytes((root / "missing").string())), FileNotFoundError);
}

TEST_F(FileHandlerTest, ReadLinesWindows) {
    std::string ten;
    for (int i = 0; i < 10; ++i) ten += "line" + std::to_string(i) + "\n";
    write_file(root / "ten", ten);
    write_file(root / "fours", "aaa\nbbb\nccc\n");
    write_file(root / "crlf", "one\r\ntwo\r\n");
    const std::string tenp = (root / "ten").string();
    FileHandler handler(root);
    using O = std::optional<std::int64_t>;
    struct Case {
        std::string file;
        O offset, limit;
        std::int64_t log_start, log_size;
        std::int64_t count;
        std::string content;
    };
    const Case cases[] = {
        {"ten", {}, {}, 0, -1, 10, ten},
        {"ten", 0, 20, 0, -1, 10, ten},
        {"ten", 10, 20, 0, -1, 10, ""},
        {"ten", -2, 5, 0, -1, 10, ""},
        {"ten", -3, 2, 0, -1, 10, "line7\nline8\n"},
        {"fours", {}, {}, 0, 8, 3, "aaa\nbbb\nccc\n"},
        {"fours", {}, {}, 0, 7, 2, "aaa\nbbb\n"},
        {"fours", {}, {}, 4, 4, 2, "bbb\nccc\n"},
        {"fours", {}, {}, 100, -1, 0, ""},
        {"crlf", 1, 1, 0, -1, 2, "two\r\n"},
    };
    for (const Case& c : cases) {
        Value page = run(handler.read_lines((root / c.file).string(), c.offset, c.limit, c.log_start, c.log_size));
        EXPECT_EQ(page, Value(Map{{"count", c.count}, {"file_content", c.content}})) << c.file << " " << c.log_size;
    }
    // An offset without a limit is a TypeError, not a read from the offset to the end.
    EXPECT_THROW(run(handler.read_lines(tenp, 3, std::nullopt)), TypeError);
    EXPECT_THROW(run(handler.read_lines((root / "missing").string())), FileNotFoundError);
}

// A file that cannot be opened is reported as such before the window's
// values are judged; bad values on a readable file fail with their own kind.
TEST_F(FileHandlerTest, ReadFailuresReportTheFileFirst) {
    write_file(root / "log", "a\nb\n");
    const std::string present = (root / "log").string();
    const std::string missing = (root / "missing").string();
    FileHandler handler(root);
    enum Kind { kMissing, kType, kValue };
    using O = std::optional<std::int64_t>;
    struct Case {
        const char* what;
        std::function<asio::awaitable<Value>(const std::string&)> call;
        Kind on_missing, on_present;
    };
    const Case cases[] = {
        {"lines, offset alone", [&](const std::string& p) { return handler.read_lines(p, O(1), O()); }, kMissing, kType},
        {"lines, limit alone", [&](const std::string& p) { return handler.read_lines(p, O(), O(1)); }, kMissing, kType},
        {"lines, negative start", [&](const std::string& p) { return handler.read_lines(p, O(), O(), -1); }, kMissing,
         kValue},
        {"bytes, negative position", [&](const std::string& p) { return handler.read_bytes(p, -5, 10, 2, 1); },
         kMissing, kValue},
    };
    // Maps each failure to its kind; any other exception escapes and fails the test. A call that
    // throws nothing is reported with ADD_FAILURE, and its kMissing return only keeps the loop
    // going.
    auto kind_of = [&](const std::string& path, const std::function<asio::awaitable<Value>(const std::string&)>& call) {
        try {
            run(call(path));
        } catch (const FileNotFoundError&) {
            return kMissing;
        } catch (const TypeError&) {
            return kType;
        } catch (const ValueError&) {
            return kValue;
        }
        ADD_FAILURE() << "no failure for " << path;
        return kMissing;
    };
    for (const Case& c : cases) {
        // The missing file always wins, even over the TypeError of an offset given alone; only the
        // present file shows each call's own error.
        EXPECT_EQ(kind_of(missing, c.call), c.on_missing) << c.what;
        EXPECT_EQ(kind_of(present, c.call), c.on_present) << c.what;
    }
}

TEST_F(FileHandlerTest, InvalidUtf8BecomesReplacementCharacters) {
    // "é" cut in half by the page, and a stray byte in the middle.
    write_file(root / "log", "ab\xC3\xA9z\xFFy\n");
    const std::string path = (root / "log").string();
    FileHandler handler(root);
    // A limit of 3 ends the page after the first byte of é. That lone byte becomes one U+FFFD,
    // encoded EF BF BD, rather than being dropped or passed through.
    EXPECT_EQ(run(handler.read_bytes(path, 0, -1, 0, 3)).at("file_content"), Value("ab\xEF\xBF\xBD"));
    // Full reads keep é intact and replace only the stray 0xFF with one replacement character,
    // leaving the valid text around it as written.
    EXPECT_EQ(run(handler.read_lines(path)).at("file_content"), Value("ab\xC3\xA9z\xEF\xBF\xBDy\n"));
    EXPECT_EQ(run(handler.read_file("log")).at("file_content"), Value("ab\xC3\xA9z\xEF\xBF\xBDy\n"));
}

}  // namespace
}  // namespace zolto::log::commands::archive
