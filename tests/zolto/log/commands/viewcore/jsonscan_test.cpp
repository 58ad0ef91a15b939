#include "zolto/log/commands/viewcore/jsonscan.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <thread>
#include <optional>
#include <string>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include "tests/support/tempdir.hpp"
#include "zolto/log/commands/viewcore/abandon.hpp"
#include "zolto/log/commands/viewcore/async.hpp"
#include "zolto/log/commands/viewcore/errors.hpp"
#include "zolto/log/commands/viewcore/json.hpp"
#include "zolto/log/commands/viewcore/jsonhandler.hpp"

namespace zolto::log::commands::viewcore {
namespace {

// The scanned document with its kept members put in their places.
Value whole(ScannedJson scanned) {
    if (!scanned.kept) return std::move(scanned.value);
    std::vector<Value> values = scanned.kept->decode();
    const auto& members = scanned.kept->members();
    for (size_t i = 0; i < members.size(); ++i) scanned.value.as_map().set(members[i].key, std::move(values[i]));
    return std::move(scanned.value);
}

std::optional<std::string> error_of(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const ValueError& e) {
        return std::string(e.what());
    }
    return std::nullopt;
}

std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Every text reads as parse_json reads it: the same document, keys in the
// same order, or the same error; only the big members wait.
TEST(JsonScan, ReadsAsTheWholeDocumentParserReads) {
    const std::string big = R"([{"id": "1", "text": "a \"quoted\" } ] { [ brace", "n": [1, 2.5, -3e2, true, null]}])";
    struct Case {
        std::string text;
        // A big member waits (the one pass took the text).
        bool waits;
    };
    const Case cases[] = {
        // Big and small members, their order and spacing.
        {R"({"meta": {"a": 1}, "scripts": )" + big + R"(, "summary": {"passed": 2}})", true},
        {" \n{ \"scripts\" :\t" + big + " ,\r\n \"n\": 12345678901234567890 , \"x\": 1e400 } \n", true},
        // Numbers and literals ending a member, next to the punctuation.
        {R"({"scripts": )" + big + R"(,"a":1,"b":-2.5,"c":true,"d":null})", true},
        // A repeated key keeps its first place and takes its last value,
        // whether either is big.
        {R"({"scripts": )" + big + R"(, "meta": 1, "scripts": 2})", false},
        {R"({"scripts": 2, "meta": 1, "scripts": )" + big + "}", true},
        {R"({"scripts": )" + big + R"(, "meta": 1, "scripts": [)" + big + "]}", true},
        // Escaped and non-ASCII keys.
        {R"({"sc\"ri\\pts\u00e9": )" + big + R"(, "caf\u00e9": "\ud83d\ude00"})", true},
        // Not an object, or an empty one: read whole.
        {"[" + big + "]", false},
        {"\"text\"", false},
        {"{}", false},
        // Nesting at the depth limit is accepted, one deeper is not.
        {R"({"deep": )" + nested(kMaxJsonDepth - 1) + "}", true},
        {R"({"deep": )" + nested(kMaxJsonDepth) + "}", false},
        // Broken: early, late inside a big member, at the very end, after it.
        {R"({"meta" {"a": 1}, "scripts": )" + big + "}", false},
        {R"({"meta": {"a": 1}, "scripts": )" + big.substr(0, big.size() - 3) + R"(,]}], "summary": {}})", false},
        {R"({"meta": {"a": 1}, "scripts": )" + big, false},
        {R"({"meta": {"a": 1}, "scripts": )" + big + "} x", false},
        {R"({"meta": {"a": 1}, "scripts": )" + big + ",}", false},
        {R"({"meta": {"a": 1}, "scripts": )" + big + R"( "summary": 1})", false},
        {R"({"meta": 1, "scripts": [")" + std::string("bad \xC3 utf-8") + R"(", )" + big + "]}", false},
        {R"({"meta": 1, "scripts": [")" + std::string("control \x01") + R"(", )" + big + "]}", false},
        {R"({"ke)" + std::string("y\x01") + R"(": 1, "scripts": )" + big + "}", false},
        {"{\"meta\": 1, \"scripts\": " + big + "} // comment", false},
        {"", false},
    };
    for (const auto& [text, waits] : cases) {
        SCOPED_TRACE(text.substr(0, 120));
        std::optional<Value> expected;
        std::optional<std::string> expected_error = error_of([&] { expected = parse_json(text); });
        std::optional<ScannedJson> scanned;
        std::optional<std::string> error = error_of([&] { scanned = scan_json(TextBuffer(text), 40); });
        EXPECT_EQ(error, expected_error);
        if (!expected) continue;
        ASSERT_TRUE(scanned);
        EXPECT_EQ(scanned->kept != nullptr, waits);
        EXPECT_EQ(to_json(whole(std::move(*scanned))), to_json(*expected));
    }
}

// A big array is checked in parts side by side, each part starting where
// the first element's opening bytes come again after a comma. Whatever the
// text, the answer is parse_json's: elements whose texts or inner objects
// repeat those bytes, bad text in a late part, a trailing comma, nesting at
// and past the limit, members after the array.
TEST(JsonScan, BigArraysCheckedInPartsReadAsTheWholeDocumentParserReads) {
    std::string element = R"({"meta": {"id": "ID", "text": "x, {\"meta\": y"}, "sections": [{"meta": 1}, )"
                          R"({"meta": 2, "n": [1.5, -2, true, null]}], "note": "caf\u00e9 \u00e9t\u00e9"}, )";
    std::string body;
    for (int i = 0; body.size() < (std::size_t{6} << 20); ++i) {
        std::string e = element;
        e.replace(e.find("ID"), 2, std::to_string(i));
        body += e;
    }
    const std::string last = R"({"meta": {"id": "last"}, "sections": []})";
    auto doc = [&](const std::string& array_tail, const std::string& after) {
        return R"({"meta": {"job": "j"}, "scripts": [)" + body + array_tail + "]" + after + "}";
    };
    const std::string deep_ok = "{\"meta\": " + nested(kMaxJsonDepth - 3) + "}";
    const std::string too_deep = "{\"meta\": " + nested(kMaxJsonDepth - 2) + "}";
    const std::string cases[] = {
        doc(last, ""),
        doc(last, R"(, "summary": {"passed": 1}, "tail": ")" + std::string(3 << 20, 't') + "\""),
        doc(last, " \n\t, \"summary\": 1 "),
        doc(deep_ok, ""),
        doc(too_deep, ""),
        doc(last + ", ", ""),
        doc(R"({"meta": "bad )" + std::string("\xC3") + R"("})", ""),
        doc(R"({"meta": 1)", ""),
        doc(last, ", \"summary\": "),
    };
    for (const std::string& text : cases) {
        SCOPED_TRACE(text.substr(text.size() - std::min<std::size_t>(text.size(), 80)));
        std::optional<Value> expected;
        std::optional<std::string> expected_error = error_of([&] { expected = parse_json(text); });
        std::optional<ScannedJson> scanned;
        std::optional<std::string> error = error_of([&] { scanned = scan_json(TextBuffer(text), 1 << 16); });
        EXPECT_EQ(error, expected_error);
        if (!expected) continue;
        ASSERT_TRUE(scanned);
        ASSERT_TRUE(scanned->kept);
        EXPECT_TRUE(whole(std::move(*scanned)) == *expected);
    }
}

TEST(JsonScan, KeepsOnlyTheBigMembersAsText) {
    const std::string scripts = R"([{"sections": [{"id": "1"}, {"id": "2"}]}, {"sections": []}])";
    const std::string text = R"({"meta": {"job": "j"}, "scripts": )" + scripts + R"( , "summary": {"passed": 1}})";
    ScannedJson scanned = scan_json(TextBuffer(text), scripts.size() - 1);
    ASSERT_TRUE(scanned.kept);
    ASSERT_EQ(scanned.kept->members().size(), 1u);
    const KeptText::Member& member = scanned.kept->members()[0];
    EXPECT_EQ(member.key, "scripts");
    // The member's own text, without the blanks around it.
    EXPECT_EQ(text.substr(member.offset, member.size), scripts);
    EXPECT_TRUE(scanned.kept->contains("scripts"));
    EXPECT_FALSE(scanned.kept->contains("meta"));
    EXPECT_EQ(to_json(scanned.value), R"({"meta": {"job": "j"}, "scripts": null, "summary": {"passed": 1}})");

    // At the threshold nothing waits, and the text is let go.
    ScannedJson all = scan_json(TextBuffer(text), scripts.size());
    EXPECT_FALSE(all.kept);
    EXPECT_EQ(all.value, parse_json(text));
}

TEST(JsonScan, ReadsFilesWhole) {
    tests::support::TempDir dir;
    // Small, and big enough for the huge-page buffer (with a tail past its
    // first page).
    for (size_t size : {size_t{0}, size_t{1000}, (size_t{2} << 20) + 12345}) {
        SCOPED_TRACE(size);
        std::string content(size, 'x');
        for (size_t i = 0; i < size; i += 4093) content[i] = static_cast<char>('a' + i % 26);
        const std::string path = (dir.path() / "f").string();
        {
            std::ofstream out(path, std::ios::binary);
            out << content;
        }
        TextBuffer buffer = read_text_file(path);
        EXPECT_TRUE(buffer.view() == content);
        // Moved, it keeps its bytes.
        TextBuffer moved = std::move(buffer);
        EXPECT_TRUE(moved.view() == content);
        EXPECT_TRUE(buffer.view().empty());
    }
    EXPECT_THROW(read_text_file((dir.path() / "missing").string()), FileNotFoundError);
}

// Texts longer than a slice are fed to the parser in slices: a token cut
// by a slice's end (a text, an escape, a key, each kind of number, a
// literal, the blanks after the document and what follows them) reads as
// it reads whole, and so does its error.
TEST(JsonSlices, TokensCutByASliceEndReadAsWhole) {
    const std::string tokens[] = {
        R"("hello, world")", R"("caf\u00e9 \"q\" \n end")", R"({"a long key name": 1})", "12345678901",
        "-1.25e-7",          "123456789012345678901234",     "true",                   "[null, 2]",
    };
    for (const std::string& token : tokens) {
        for (std::size_t cut = 1; cut < token.size(); cut += 3) {
            SCOPED_TRACE(token + " cut after " + std::to_string(cut));
            // "[" + the pad's text + "," puts the slice's end `cut` bytes into the token.
            const std::string pad(kJsonSliceBytes - 4 - cut, 'p');
            const std::string text = "[\"" + pad + "\"," + token + "]";
            const Value got = parse_json(text);
            ASSERT_TRUE(got.is_list());
            ASSERT_EQ(got.as_list().size(), 2u);
            EXPECT_TRUE(got.as_list()[0] == Value(pad));
            EXPECT_TRUE(got.as_list()[1] == parse_json(token));
        }
    }
    const std::string ends_at_cut = "[\"" + std::string(kJsonSliceBytes - 4, 'p') + "\"]";
    for (const std::string& after : {std::string("   \n "), std::string("  x"), std::string(" ,")}) {
        SCOPED_TRACE("after the document: \"" + after + "\"");
        const std::string text = ends_at_cut + after;
        EXPECT_EQ(error_of([&] { parse_json(text); }), error_of([&] { parse_json("[\"p\"]" + after); }));
    }
}

// A big document read on the worker pool whose awaiter is cancelled (its
// client gone, the server stopping) ends at the next slice with Abandoned:
// the text's end is bad, so reaching it would say so instead. Before, the
// whole text was one step, read to its end for no one.
TEST(JsonSlices, ABigReadOnThePoolEndsSoonAfterItsWorkIsAbandoned) {
    std::string element = R"({"meta": {"id": "ID", "text": "x"}, "n": [1.5, -2, true, null]}, )";
    std::string body;
    for (int i = 0; body.size() < 8 * kJsonSliceBytes; ++i) body += element;
    const std::string text = R"({"scripts": [)" + body + R"({}], "summary": 1} bad end)";
    struct Case {
        const char* name;
        std::function<void()> read;
    } cases[] = {
        {"parse_json", [&] { parse_json(text); }},
        {"scan_json", [&] { scan_json(TextBuffer(text), 1 << 16); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context ctx;
        asio::cancellation_signal cancel;
        std::atomic<bool> started{false};
        std::string outcome = "none";
        bool done = false;
        auto work = [&] {
            started = true;
            // The state it needs: its awaiter cancelled, which only this work sees.
            while (!work_abandoned()) std::this_thread::yield();
            try {
                c.read();
                outcome = "read";
            } catch (const Abandoned&) {
                outcome = "abandoned";
            } catch (const ValueError&) {
                outcome = "read to its end";
            }
        };
        auto awaiting = [&work]() -> asio::awaitable<void> { co_await run_blocking(work); };
        asio::co_spawn(ctx, awaiting(), asio::bind_cancellation_slot(cancel.slot(), [&done](std::exception_ptr) {
                           done = true;
                       }));
        // Run in short turns: the loop has nothing to run until the work ends.
        while (!started) ctx.run_one_for(std::chrono::milliseconds(1));
        cancel.emit(asio::cancellation_type::terminal);
        while (!done) {
            ctx.restart();
            ctx.run_one_for(std::chrono::milliseconds(1));
        }
        EXPECT_EQ(outcome, "abandoned");
    }
}

}  // namespace
}  // namespace zolto::log::commands::viewcore
