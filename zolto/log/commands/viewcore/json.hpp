// JSON in and out for the viewing half's Value.
//
// In: Boost.JSON's parser with the depth limit raised to kMaxJsonDepth;
// deeper input, bad syntax and trailing garbage throw ValueError. Integers
// beyond the 64-bit signed range become reals. A text past kJsonSliceBytes
// (jsonhandler.hpp) is read in slices and throws Abandoned (abandon.hpp)
// between them once its work is abandoned: a big document's parse ends
// soon after no one waits for it.
// Out: our own writer, with ", " and ": " separators, key order kept, reals
// in their text form ("1.0"), NaN and infinities written as null, date-times
// and dates written as their text form (a JSON string), and invalid UTF-8
// replaced by U+FFFD (log pages are cut at byte offsets). A tree deeper than
// kMaxJsonDepth throws ValueError instead of recursing on. The writer is
// one resumable walk (JsonSlices): to_json is that walk in one slice, and a
// document too big to hold as one text is written a slice at a time.
//
// Pure functions, thread-safe; a JsonSlices is used by one thread at a time.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "zolto/log/commands/viewcore/value.hpp"

namespace zolto::log::commands::viewcore {

inline constexpr int kMaxJsonDepth = 512;

Value parse_json(std::string_view text);

std::string to_json(const Value& v);
void append_json(const Value& v, std::string& out);
// A map written as the Value holding it would be, without copying it.
void append_json(const Map& m, std::string& out);

// to_json(v) a slice at a time: each next() appends the following bytes of
// the text, at most `n`, so a big document is sent without its whole text
// ever being made. The slices joined are to_json(v) byte for byte (a text
// is cut anywhere, a UTF-8 sequence included); a tree too deep throws
// ValueError from the next() that reaches it. The tree must outlive the
// writer and stay unchanged meanwhile. Holds little besides the path to
// where it is (one frame per open container) and a few bytes of a step
// written past the last slice's end.
//
// Example:
//     JsonSlices slices(document);
//     std::string slice;
//     while (slices.next(slice, 1 << 20)) { send(slice); slice.clear(); }
//     send(slice);  // the last one (possibly empty)
class JsonSlices {
public:
    explicit JsonSlices(const Value& v);
    // A map written as the Value holding it would be.
    explicit JsonSlices(const Map& m);
    // Appends the next at most `n` bytes (n == npos: all that is left);
    // true while more remains after them.
    bool next(std::string& out, std::size_t n);
    bool done() const;

private:
    struct Frame {
        const Value* item = nullptr;  // a list's next item and its end
        const Value* items_end = nullptr;
        Map::const_iterator entry{};  // a map's next entry and its end
        Map::const_iterator entries_end{};
        bool map = false;
        bool first = true;
    };
    void walk(std::string& out, std::size_t limit);
    void start(const Value& v, std::string& out, std::size_t limit);
    void open_text(std::string_view text, const Value* then);
    void write_text(std::string& out, std::size_t limit);

    std::vector<Frame> frames_;
    const Value* next_ = nullptr;  // a value to start writing
    // A string literal being written (its opening quote out), and the
    // value that follows it when it is a key.
    std::string_view text_;
    std::size_t text_at_ = 0;
    bool in_text_ = false;
    const Value* after_key_ = nullptr;
    std::string date_text_;  // the text form of a date or date-time being written
    std::string carry_;      // written past the last slice's end
};

// A lower bound of to_json(v).size(), without writing anything: for
// refusing an answer that would be too big before it is made. Counted no
// further than past `enough`, so a huge tree costs no more than a small
// one; exact enough for texts, which dominate any big value.
std::size_t json_size_floor(const Value& v, std::size_t enough);

// Appends `text` as a JSON string literal (quotes included), replacing
// invalid UTF-8 by U+FFFD.
void append_json_string(std::string_view text, std::string& out);

// `text` with every invalid UTF-8 sequence replaced by U+FFFD.
std::string repair_utf8(std::string_view text);

}  // namespace zolto::log::commands::viewcore
