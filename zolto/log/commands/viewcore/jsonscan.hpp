// A big JSON document read in two steps: the whole text is checked at once,
// exactly as parse_json would read it (so bad input fails at the same moment
// and with the same error), while the big members of its top-level object
// stay text until they are wanted.
//
// Callers: the run archive reads its results cache with read_text_file and
// scan_json on the worker pool; the results parser base keeps the KeptText
// and decodes it on first need of the whole document.
// Threading: a TextBuffer or KeptText is read-only once made; decode() may
// run on any thread.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "zolto/log/commands/viewcore/value.hpp"

namespace zolto::log::commands::viewcore {

// A file's bytes held in memory. A big one lives in a private mapping
// backed by huge pages where the system gives them: a fresh page costs far
// more than the bytes written into it, and the buffer is filled once.
class TextBuffer {
public:
    TextBuffer() = default;
    explicit TextBuffer(std::string text);
    ~TextBuffer();
    TextBuffer(TextBuffer&& o) noexcept;
    TextBuffer& operator=(TextBuffer&& o) noexcept;
    TextBuffer(const TextBuffer&) = delete;
    TextBuffer& operator=(const TextBuffer&) = delete;

    std::string_view view() const { return {data_, size_}; }

private:
    friend TextBuffer read_text_file(const std::string& path);
    void release() noexcept;

    std::string small_;
    void* mapping_ = nullptr;
    std::size_t mapping_size_ = 0;
    const char* data_ = "";
    std::size_t size_ = 0;
};

// The whole file, as it is when read. Throws FileError (FileNotFoundError)
// as an open or read fails.
TextBuffer read_text_file(const std::string& path);

// The members of a top-level object that scan_json left undecoded, with
// the validated text they are ranges of.
class KeptText {
public:
    struct Member {
        std::string key;
        std::size_t offset = 0, size = 0;
    };

    KeptText(TextBuffer text, std::vector<Member> members) : text_(std::move(text)), members_(std::move(members)) {}

    const std::vector<Member>& members() const { return members_; }
    // The text's size: what holding it takes.
    std::size_t text_size() const { return text_.view().size(); }
    bool contains(std::string_view key) const;
    // The bytes of text decode() decodes.
    std::size_t text_bytes() const;
    // Each member's value, in members() order.
    std::vector<Value> decode() const;

private:
    TextBuffer text_;
    std::vector<Member> members_;
};

struct ScannedJson {
    // The document. Where a member was kept as text, its place (the place
    // the key first took) holds null.
    Value value;
    // Null when every member was decoded (the text is then let go).
    std::shared_ptr<const KeptText> kept;
};

// Checks all of `text` as parse_json does (throwing the same ValueError)
// and decodes it, except that when it is an object, each top-level member
// whose text is longer than `keep_above` bytes is kept as text instead.
// Members are placed as parse_json places them: a repeated key keeps its
// first place and takes its last value. Like parse_json, throws Abandoned
// (abandon.hpp) soon after its work is abandoned.
ScannedJson scan_json(TextBuffer text, std::size_t keep_above);

}  // namespace zolto::log::commands::viewcore
