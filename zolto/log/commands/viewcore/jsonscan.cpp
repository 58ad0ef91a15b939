#include "zolto/log/commands/viewcore/jsonscan.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json/basic_parser_impl.hpp>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>

#include "zolto/log/commands/viewcore/errors.hpp"
#include "zolto/log/commands/viewcore/jsonhandler.hpp"
#include "zolto/log/commands/viewcore/json.hpp"

namespace zolto::log::commands::viewcore {

namespace {

constexpr std::size_t kHugePage = std::size_t{2} << 20;

// ---------------------------------------------------------------- reading

struct Fd {
    int fd;
    ~Fd() { ::close(fd); }
};

// Reads from `fd` until `size` bytes are in or the file ends; the count.
std::size_t read_into(int fd, char* out, std::size_t size, const std::string& path) {
    std::size_t got = 0;
    while (got < size) {
        ssize_t n = ::read(fd, out + got, size - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw_file_error(errno, path);
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    return got;
}

// ---------------------------------------------------------------- checking

// Takes every event and keeps nothing: the parser alone checks the text.
struct Checker : UnlimitedJsonHandler {

    bool on_document_begin(ec_t&) { return true; }
    bool on_document_end(ec_t&) { return true; }
    bool on_array_begin(ec_t&) { return true; }
    bool on_array_end(std::size_t, ec_t&) { return true; }
    bool on_object_begin(ec_t&) { return true; }
    bool on_object_end(std::size_t, ec_t&) { return true; }
    bool on_string_part(sv, std::size_t, ec_t&) { return true; }
    bool on_string(sv, std::size_t, ec_t&) { return true; }
    bool on_key_part(sv, std::size_t, ec_t&) { return true; }
    bool on_key(sv, std::size_t, ec_t&) { return true; }
    bool on_number_part(sv, ec_t&) { return true; }
    bool on_int64(std::int64_t, sv, ec_t&) { return true; }
    bool on_uint64(std::uint64_t, sv, ec_t&) { return true; }
    bool on_double(double, sv, ec_t&) { return true; }
    bool on_bool(bool, ec_t&) { return true; }
    bool on_null(ec_t&) { return true; }
    bool on_comment_part(sv, ec_t&) { return true; }
    bool on_comment(sv, ec_t&) { return true; }
};

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::size_t skip_blanks(std::string_view s, std::size_t i) {
    while (i < s.size() && blank(s[i])) ++i;
    return i;
}

// One pass over a top-level object: its members' places, checked as the
// whole-document parser checks them. Any doubt (not an object, bad syntax)
// answers none, and the caller reads the text with parse_json instead, so
// what is accepted, and every error, stays parse_json's own.
std::optional<ScannedJson> scan_object(std::string_view text, std::size_t keep_above,
                                       std::vector<KeptText::Member>& kept) {
    std::size_t i = skip_blanks(text, 0);
    if (i >= text.size() || text[i] != '{') return std::nullopt;
    i = skip_blanks(text, i + 1);
    if (i >= text.size() || text[i] != '"') return std::nullopt;
    boost::json::parse_options opts;
    // A member sits one level below the document's object.
    opts.max_depth = kMaxJsonDepth - 1;
    boost::json::basic_parser<Checker> checker(opts);
    Map doc;
    for (;;) {
        // The key: up to its closing quote, then decoded (escapes, UTF-8).
        if (i >= text.size() || text[i] != '"') return std::nullopt;
        std::size_t end = i + 1;
        while (end < text.size() && text[end] != '"') end += text[end] == '\\' ? 2 : 1;
        if (end >= text.size()) return std::nullopt;
        Value key = parse_json(text.substr(i, end + 1 - i));
        i = skip_blanks(text, end + 1);
        if (i >= text.size() || text[i] != ':') return std::nullopt;
        i = skip_blanks(text, i + 1);
        // The value: the parser stops where one whole value (and the blanks
        // after it) ends.
        checker.reset();
        boost::system::error_code ec;
        const std::size_t used = checker.write_some(false, text.data() + i, text.size() - i, ec);
        if (ec || used == 0) return std::nullopt;
        std::size_t value_end = i + used;
        std::size_t next = value_end;
        while (value_end > i && blank(text[value_end - 1])) --value_end;
        const std::string name(key.as_string());
        auto same = [&name](const KeptText::Member& m) { return m.key == name; };
        auto earlier = std::find_if(kept.begin(), kept.end(), same);
        if (value_end - i > keep_above) {
            doc.insert_or_assign(name, Value());
            KeptText::Member member{name, i, value_end - i};
            if (earlier != kept.end()) *earlier = std::move(member);
            else kept.push_back(std::move(member));
        } else {
            doc.insert_or_assign(name, parse_json(text.substr(i, value_end - i)));
            if (earlier != kept.end()) kept.erase(earlier);
        }
        if (next >= text.size()) return std::nullopt;
        if (text[next] == ',') {
            i = skip_blanks(text, next + 1);
            continue;
        }
        if (text[next] != '}') return std::nullopt;
        if (skip_blanks(text, next + 1) != text.size()) return std::nullopt;
        return ScannedJson{Value(std::move(doc)), nullptr};
    }
}

}  // namespace

// ---------------------------------------------------------------- TextBuffer

TextBuffer::TextBuffer(std::string text) : small_(std::move(text)), data_(small_.data()), size_(small_.size()) {}

TextBuffer::~TextBuffer() { release(); }

TextBuffer::TextBuffer(TextBuffer&& o) noexcept { *this = std::move(o); }

TextBuffer& TextBuffer::operator=(TextBuffer&& o) noexcept {
    if (this == &o) return *this;
    release();
    small_ = std::move(o.small_);
    mapping_ = o.mapping_;
    mapping_size_ = o.mapping_size_;
    size_ = o.size_;
    data_ = mapping_ ? o.data_ : small_.data();
    o.mapping_ = nullptr;
    o.mapping_size_ = 0;
    o.small_.clear();
    o.data_ = "";
    o.size_ = 0;
    return *this;
}

void TextBuffer::release() noexcept {
    if (mapping_) ::munmap(mapping_, mapping_size_);
    mapping_ = nullptr;
    mapping_size_ = 0;
    data_ = "";
    size_ = 0;
}

TextBuffer read_text_file(const std::string& path) {
    Fd fd{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (fd.fd < 0) throw_file_error(errno, path);
    struct stat st{};
    if (::fstat(fd.fd, &st) != 0) throw_file_error(errno, path);
    const auto expected = static_cast<std::size_t>(std::max<off_t>(st.st_size, 0));
    TextBuffer out;
    if (expected >= kHugePage) {
        // Aligned to the huge page, with room for one more byte to see
        // whether the file grew since the stat.
        const std::size_t room = (expected + 1 + kHugePage - 1) / kHugePage * kHugePage;
        void* m = ::mmap(nullptr, room + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (m != MAP_FAILED) {
            out.mapping_ = m;
            out.mapping_size_ = room + kHugePage;
            auto aligned = (reinterpret_cast<std::uintptr_t>(m) + kHugePage - 1) & ~(std::uintptr_t{kHugePage} - 1);
            char* data = reinterpret_cast<char*>(aligned);
            // Only advice: without huge pages the buffer works the same.
            ::madvise(data, room, MADV_HUGEPAGE);
            out.data_ = data;
            out.size_ = read_into(fd.fd, data, room, path);
            if (out.size_ < room) return out;
            // Grown past the room: the rest goes with it into a string.
            out.small_.assign(data, out.size_);
            out.release();
        }
    }
    std::string& text = out.small_;
    if (text.empty()) text.reserve(expected);
    char buf[1 << 16];
    for (;;) {
        std::size_t got = read_into(fd.fd, buf, sizeof buf, path);
        text.append(buf, got);
        if (got < sizeof buf) break;
    }
    out.data_ = text.data();
    out.size_ = text.size();
    return out;
}

// ---------------------------------------------------------------- KeptText

bool KeptText::contains(std::string_view key) const {
    return std::any_of(members_.begin(), members_.end(), [key](const Member& m) { return m.key == key; });
}

std::vector<Value> KeptText::decode() const {
    std::vector<Value> out;
    out.reserve(members_.size());
    const std::string_view text = text_.view();
    for (const Member& m : members_) out.push_back(parse_json(text.substr(m.offset, m.size)));
    return out;
}

// ---------------------------------------------------------------- scan

ScannedJson scan_json(TextBuffer text, std::size_t keep_above) {
    std::vector<KeptText::Member> kept;
    std::optional<ScannedJson> scanned;
    try {
        scanned = scan_object(text.view(), keep_above, kept);
    } catch (const ValueError&) {
        scanned.reset();
    }
    if (!scanned) return ScannedJson{parse_json(text.view()), nullptr};
    if (!kept.empty()) scanned->kept = std::make_shared<const KeptText>(std::move(text), std::move(kept));
    return std::move(*scanned);
}

}  // namespace zolto::log::commands::viewcore
