#include "zolto/log/commands/viewcore/jsonscan.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/json/basic_parser_impl.hpp>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "zolto/log/commands/viewcore/async.hpp"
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

// ---------------------------------------------------------------- checking a big array in parts

// Arrays from this size on are checked in parts side by side; each part
// is at least kPartBytes long.
constexpr std::size_t kPartsFrom = std::size_t{4} << 20;
constexpr std::size_t kPartBytes = std::size_t{1} << 20;

// The parts of one array: each starts where an element is thought to start
// and is checked element by element by whichever thread claims it.
struct ArrayParts {
    enum class End : std::uint8_t { next, over, array, fails };
    // How a run of elements ended: `next`: an element starts exactly at
    // the limit; `over`: the first element start past the limit is `pos`;
    // `array`: the array closed, `pos` is after its ']' and the blanks
    // after it; `fails`: bad text, or the run did not start on an element.
    struct Walk {
        End end = End::fails;
        std::size_t pos = 0;
    };
    struct Part {
        std::size_t from = 0, to = 0;  // its first element and the next part's
        Walk walk;
    };
    std::string_view text;
    int depth = 0;  // the elements' depth limit
    std::vector<Part> parts;
    std::atomic<std::size_t> next{0};
    std::mutex mutex;
    std::condition_variable all_done;
    std::size_t done = 0;
    // Set by the first thread that sees the work abandoned (helpers see only
    // the pool's shutdown, not the caller's own flag): every walk then fails
    // at its next element, and the caller's one pass throws Abandoned.
    mutable std::atomic<bool> abandoned{false};

    // Checks elements from `i` on, each as the one-pass checker checks it,
    // until one ends at or past `limit` or the array closes.
    Walk walk(std::size_t i, std::size_t limit) const {
        boost::json::parse_options opts;
        opts.max_depth = depth;
        boost::json::basic_parser<Checker> checker(opts);
        for (;;) {
            if (abandoned.load(std::memory_order_relaxed)) return {};
            if (work_abandoned()) {
                abandoned.store(true, std::memory_order_relaxed);
                return {};
            }
            checker.reset();
            boost::system::error_code ec;
            const std::size_t used = checker.write_some(false, text.data() + i, text.size() - i, ec);
            if (ec || used == 0) return {};
            i = skip_blanks(text, i + used);
            if (i >= text.size()) return {};
            if (text[i] == ']') return {End::array, skip_blanks(text, i + 1)};
            if (text[i] != ',') return {};
            i = skip_blanks(text, i + 1);
            if (i == limit) return {End::next, i};
            if (i > limit) return {End::over, i};
        }
    }
    // Claims and checks parts until none is left unclaimed.
    void work() {
        for (std::size_t k; (k = next.fetch_add(1)) < parts.size();) {
            parts[k].walk = walk(parts[k].from, parts[k].to);
            std::lock_guard lock(mutex);
            if (++done == parts.size()) all_done.notify_all();
        }
    }
    // Puts the parts together from the array's first element `first`: a
    // part counts only when the chain of checked elements reaches its start;
    // the stretches between (where a part started on no element) are
    // checked here, one element after another. The end of the array and
    // the blanks after it, or none for bad text.
    std::optional<std::size_t> join(std::size_t first) const {
        std::size_t pos = first;
        std::size_t k = 0;
        for (;;) {
            while (k < parts.size() && parts[k].from < pos) ++k;
            Walk w;
            if (k < parts.size() && parts[k].from == pos)
                w = parts[k++].walk;
            else
                w = walk(pos, k < parts.size() ? parts[k].from : text.size());
            switch (w.end) {
            case End::next:
            case End::over: pos = w.pos; break;
            case End::array: return w.pos;
            case End::fails: return std::nullopt;
            }
        }
    }
};

// Where a big array starting at `at` (its '[') and the blanks after it end,
// found by checking its elements in parts side by side, each as the
// sequential checker would check it (depth limit `depth` for the array).
// None when the array is small or not an array of objects, or when the
// text is bad anywhere in it: the caller then checks it in one pass and
// decides (and gives the one pass's error).
//
// The parts start at the places where the first element's opening bytes
// (its brace and first key) come again after a comma: an element's start
// in any text our writer makes. A part counts only when the chain of
// elements checked from the array's real first element reaches its start;
// one that started inside an element is passed over, and the stretch it
// covered is checked in turn by join().
std::optional<std::size_t> check_array_in_parts(std::string_view text, std::size_t at, int depth) {
    if (text.size() - at < kPartsFrom || text[at] != '[') return std::nullopt;
    const std::size_t first = skip_blanks(text, at + 1);
    if (first >= text.size() || text[first] != '{') return std::nullopt;
    const std::size_t quote = skip_blanks(text, first + 1);
    if (quote >= text.size() || text[quote] != '"') return std::nullopt;
    const std::size_t close = text.find('"', quote + 1);
    if (close == std::string_view::npos || close - quote > 256) return std::nullopt;
    const std::string_view opening = text.substr(first, close + 1 - first);
    if (opening.find('\\') != std::string_view::npos) return std::nullopt;

    auto shared = std::make_shared<ArrayParts>();
    ArrayParts& p = *shared;
    p.text = text;
    p.depth = depth - 1;
    const std::size_t threads = std::max(1u, std::thread::hardware_concurrency());
    const std::size_t count = std::min<std::size_t>({threads, (text.size() - first) / kPartBytes, 64});
    if (count < 2) return std::nullopt;
    std::vector<std::size_t> starts{first};
    for (std::size_t k = 1; k < count; ++k) {
        std::size_t from = first + (text.size() - first) / count * k;
        while (from < text.size()) {
            const std::size_t hit = text.find(opening, std::max(from, starts.back() + 1));
            if (hit == std::string_view::npos) {
                from = text.size();
                break;
            }
            std::size_t before = hit;
            while (before > first && blank(text[before - 1])) --before;
            if (before > first && text[before - 1] == ',') {
                starts.push_back(hit);
                break;
            }
            from = hit + 1;
        }
        if (from >= text.size()) break;
    }
    if (starts.size() < 2) return std::nullopt;
    p.parts.resize(starts.size());
    for (std::size_t k = 0; k < starts.size(); ++k) {
        p.parts[k].from = starts[k];
        p.parts[k].to = k + 1 < starts.size() ? starts[k + 1] : text.size();
    }
    // Helpers on the worker pool take parts too; this thread takes any part
    // no helper has claimed, so the check ends even when the pool is busy
    // or has dropped its queue.
    for (std::size_t k = 1; k < p.parts.size(); ++k) asio::post(worker_pool(), [shared] { shared->work(); });
    p.work();
    {
        std::unique_lock lock(p.mutex);
        p.all_done.wait(lock, [&] { return p.done == p.parts.size(); });
    }
    const std::optional<std::size_t> end = p.join(first);
    if (!end) return std::nullopt;
    return *end - at;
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
        std::size_t used = 0;
        if (auto parts = check_array_in_parts(text, i, opts.max_depth)) {
            used = *parts;
        } else {
            checker.reset();
            boost::system::error_code ec;
            used = write_in_slices(checker, text.data() + i, text.size() - i, ec);
            if (ec || used == 0) return std::nullopt;
        }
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

std::size_t KeptText::text_bytes() const {
    std::size_t total = 0;
    for (const Member& m : members_) total += m.size;
    return total;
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
