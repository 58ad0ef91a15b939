#include "zolto/log/commands/parser/xmltools/xmltools.hpp"

#include <iconv.h>
#include <malloc.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <limits>
#include <optional>
#include <unordered_map>
#include <vector>

#include "zolto/log/commands/settings/settings.hpp"
#include "zolto/log/commands/viewcore/abandon.hpp"
#include "zolto/log/commands/viewcore/parsememory.hpp"

namespace zolto::log::commands::parser::xmltools {

using viewcore::KeyError;
using viewcore::TypeError;
using viewcore::ValueError;
using viewcore::throw_file_error;

namespace {

constexpr std::string_view kXmlNamespace = "http://www.w3.org/XML/1998/namespace";

// Comments and processing instructions are not kept (no nodes), so the
// character data around them joins into one text, as a conforming
// reader's tree has it.
constexpr unsigned kParseFlags =
    pugi::parse_default | pugi::parse_ws_pcdata | pugi::parse_fragment | pugi::parse_doctype;
// Without blank texts: leading text embedded in its element (one node less
// per element with text). Blanks that are an element's whole content stay:
// they are its text, not layout.
constexpr unsigned kLeanParseFlags = pugi::parse_default | pugi::parse_embed_pcdata | pugi::parse_ws_pcdata_single |
                                     pugi::parse_fragment | pugi::parse_doctype;

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
    return s;
}

bool all_xml_space(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; });
}

std::string lower_ascii(std::string_view s) {
    std::string out(s);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return out;
}

// ---------------------------------------------------------------- memory

// What one load may take: pugixml takes every block through the two
// functions below, which charge the budget of the load running on the
// calling thread (a load runs on one thread from its read to its last
// check) and the parse memory charge of that thread, which holds every
// parse of the process to one bound. Blocks made with no load running are
// not counted.
struct MemoryBudget {
    std::int64_t limit = 0;
    std::int64_t used = 0;
    bool exceeded = false;
    // Charged to the shared parse memory bound too; refused there.
    bool shared = true;
    bool shared_exceeded = false;
};

thread_local MemoryBudget* active_budget = nullptr;

void* counted_allocate(size_t size) {
    MemoryBudget* budget = active_budget;
    if (budget && budget->used + static_cast<std::int64_t>(size) > budget->limit) {
        budget->exceeded = true;
        return nullptr;
    }
    if (budget && budget->shared && !viewcore::ParseCharge::allow(static_cast<std::int64_t>(size))) {
        budget->shared_exceeded = true;
        return nullptr;
    }
    void* p = std::malloc(size);
    if (budget && p) {
        const auto usable = static_cast<std::int64_t>(::malloc_usable_size(p));
        budget->used += usable;
        if (budget->shared) viewcore::ParseCharge::counted(usable);
    }
    return p;
}

// Also frees blocks made before these functions were installed: both are
// malloc's.
void counted_deallocate(void* p) {
    if (MemoryBudget* budget = active_budget; budget && p) {
        const auto usable = static_cast<std::int64_t>(::malloc_usable_size(p));
        budget->used -= usable;
        if (budget->shared) viewcore::ParseCharge::counted(-usable);
    }
    std::free(p);
}

// Installed while the program starts, before any document exists.
[[maybe_unused]] const bool kCountedMemory =
    (pugi::set_memory_management_functions(counted_allocate, counted_deallocate), true);

// The budget of the loads on this thread while it lives.
class BudgetScope {
public:
    explicit BudgetScope(MemoryBudget& budget) : saved_(active_budget) { active_budget = &budget; }
    ~BudgetScope() { active_budget = saved_; }
    BudgetScope(const BudgetScope&) = delete;
    BudgetScope& operator=(const BudgetScope&) = delete;

private:
    MemoryBudget* saved_;
};

std::int64_t effective_memory_limit(std::int64_t max_memory) {
    return max_memory < 0 ? std::numeric_limits<std::int64_t>::max() : max_memory;
}

[[noreturn]] void over_memory(const MemoryBudget& budget, const std::string& what) {
    if (budget.shared_exceeded) viewcore::ParseCharge::fail();
    throw ValueError(what + " takes more memory to load than the XML memory limit of " +
                     std::to_string(budget.limit) + " bytes");
}

// A buffer of pugixml's allocator, which a document can take over.
struct BufferFree {
    void operator()(char* p) const { pugi::get_memory_deallocation_function()(p); }
};
using Buffer = std::unique_ptr<char, BufferFree>;

Buffer allocate_buffer(size_t size, const MemoryBudget& budget, const std::string& what) {
    Buffer buf(static_cast<char*>(pugi::get_memory_allocation_function()(size)));
    if (!buf) {
        if (budget.exceeded || budget.shared_exceeded) over_memory(budget, what);
        throw std::bad_alloc();
    }
    return buf;
}

// ---------------------------------------------------------------- encodings

bool starts_with_bytes(std::string_view b, std::initializer_list<unsigned char> prefix) {
    if (b.size() < prefix.size()) return false;
    size_t i = 0;
    for (unsigned char c : prefix)
        if (static_cast<unsigned char>(b[i++]) != c) return false;
    return true;
}

// The encoding of a document: empty for UTF-8; `skip` counts the bytes of
// a byte-order mark that are no part of the text.
struct SourceEncoding {
    std::string name;
    size_t skip = 0;
};

constexpr const char* kIncorrectEncoding = "encoding specified in XML declaration is incorrect";

// Encodings of two or four bytes a unit, which no "<?xml" of single bytes
// can be written in.
bool is_wide_encoding(std::string_view lower) {
    for (std::string_view wide : {"utf-16", "utf16", "utf-32", "utf32", "ucs-2", "ucs2", "ucs-4", "ucs4"})
        if (lower.starts_with(wide)) return true;
    return false;
}

// UTF-16 and UTF-32 by their marks or the pattern of the first "<"; else
// the encoding the XML declaration names; else UTF-8. Only "<?xml" and
// white space at the very start is a declaration ("<?xml-stylesheet" is
// not); one naming a wide encoding in single bytes is refused.
SourceEncoding source_encoding(std::string_view b) {
    static const struct {
        std::initializer_list<unsigned char> bytes;
        const char* name;
        size_t skip;
    } marks[] = {{{0x00, 0x00, 0xFE, 0xFF}, "UTF-32BE", 4}, {{0xFF, 0xFE, 0x00, 0x00}, "UTF-32LE", 4},
                 {{0x00, 0x00, 0x00, 0x3C}, "UTF-32BE", 0}, {{0x3C, 0x00, 0x00, 0x00}, "UTF-32LE", 0},
                 {{0xFE, 0xFF}, "UTF-16BE", 2},             {{0xFF, 0xFE}, "UTF-16LE", 2},
                 {{0x00, 0x3C}, "UTF-16BE", 0},             {{0x3C, 0x00}, "UTF-16LE", 0}};
    for (const auto& m : marks)
        if (starts_with_bytes(b, m.bytes)) return {m.name, m.skip};
    if (!b.starts_with("<?xml") || b.size() < 6 || !all_xml_space(b.substr(5, 1))) return {};
    std::string_view decl = b.substr(0, b.find("?>"));
    size_t at = decl.find("encoding");
    if (at == std::string_view::npos) return {};
    std::string_view rest = trim(decl.substr(at + 8));
    if (rest.empty() || rest.front() != '=') return {};
    rest = trim(rest.substr(1));
    if (rest.empty() || (rest.front() != '"' && rest.front() != '\'')) return {};
    char quote = rest.front();
    rest.remove_prefix(1);
    std::string name(rest.substr(0, rest.find(quote)));
    std::string lower = lower_ascii(name);
    if (lower == "utf-8" || lower == "utf8") return {};
    if (is_wide_encoding(lower))
        throw ParseError(kIncorrectEncoding, 1, static_cast<std::int64_t>(rest.data() - b.data()));
    return {name, 0};
}

// Line (from 1) and column (from 0) of byte `offset` of `text`.
std::pair<std::int64_t, std::int64_t> location(std::string_view text, size_t offset) {
    offset = std::min(offset, text.size());
    std::int64_t line = 1;
    size_t line_start = 0;
    for (size_t i = 0; i < offset; ++i)
        if (text[i] == '\n') {
            ++line;
            line_start = i + 1;
        }
    return {line, static_cast<std::int64_t>(offset - line_start)};
}

// A declaration naming another encoding than the byte-order mark (or the
// pattern of the first "<") shows is refused, as the mark would silently
// win; with no mark, the declaration chose the encoding itself.
void check_declared_encoding(const SourceEncoding& source, bool utf8_mark, const detail::MarkupFault& scan,
                             std::string_view text) {
    if (scan.declared_encoding.empty()) return;
    const std::string declared = lower_ascii(scan.declared_encoding);
    bool agrees = true;
    if (utf8_mark) {
        agrees = declared == "utf-8" || declared == "utf8";
    } else if (source.name.starts_with("UTF-16") || source.name.starts_with("UTF-32")) {
        // "UTF-16" names either order; "UTF-16LE" only its own.
        agrees = declared == lower_ascii(source.name.substr(0, 6)) || declared == lower_ascii(source.name);
    }
    if (!agrees) {
        auto [line, column] = location(text, scan.declared_encoding_offset);
        throw ParseError(kIncorrectEncoding, line, column);
    }
}

// `in` converted from `encoding` to UTF-8, in a buffer of pugixml's
// allocator with one spare byte. Bytes that are no text in the encoding
// throw ParseError at the place they would have taken.
std::pair<Buffer, size_t> to_utf8(std::string_view in, const SourceEncoding& encoding, const MemoryBudget& budget,
                                  const std::string& what) {
    iconv_t cd = ::iconv_open("UTF-8", encoding.name.c_str());
    if (cd == reinterpret_cast<iconv_t>(-1)) throw ParseError("unknown encoding '" + encoding.name + "'", 1, 0);
    std::unique_ptr<void, int (*)(iconv_t)> closer(cd, &::iconv_close);
    in.remove_prefix(std::min(encoding.skip, in.size()));
    size_t capacity = in.size() + in.size() / 2 + 16;
    Buffer out = allocate_buffer(capacity, budget, what);
    char* src = const_cast<char*>(in.data());
    size_t src_left = in.size();
    size_t done = 0;
    // The last round (no input) flushes a stateful encoding.
    for (bool flushing = false;;) {
        char* dst = out.get() + done;
        size_t dst_left = capacity - 1 - done;
        size_t r = flushing ? ::iconv(cd, nullptr, nullptr, &dst, &dst_left) : ::iconv(cd, &src, &src_left, &dst, &dst_left);
        int err = errno;
        done = static_cast<size_t>(dst - out.get());
        if (r != static_cast<size_t>(-1)) {
            if (flushing) break;
            flushing = true;
            continue;
        }
        if (err != E2BIG) {
            auto [line, column] = location(std::string_view(out.get(), done), done);
            throw ParseError("not well-formed (invalid token)", line, column);
        }
        size_t grown = capacity * 2;
        Buffer bigger = allocate_buffer(grown, budget, what);
        std::memcpy(bigger.get(), out.get(), done);
        out = std::move(bigger);
        capacity = grown;
    }
    return {std::move(out), done};
}

// ---------------------------------------------------------------- checks

// The first bytes of the UTF-8 text the parser was given, for error
// locations: the parse works in place, so the buffer no longer holds them.
using TextPrefix = std::function<std::string(size_t)>;

[[noreturn]] void fail_at(std::string_view text, size_t offset, const std::string& reason) {
    auto [line, column] = location(text, offset);
    throw ParseError(reason, line, column);
}

[[noreturn]] void fail(const std::string& reason, size_t offset, const TextPrefix& prefix) {
    fail_at(prefix(offset), offset, reason);
}

std::string pugi_reason(pugi::xml_parse_status status) {
    switch (status) {
        case pugi::status_unrecognized_tag: return "not well-formed (invalid token)";
        case pugi::status_bad_pi: return "not well-formed (bad processing instruction)";
        case pugi::status_bad_comment: return "not well-formed (bad comment)";
        case pugi::status_bad_cdata: return "not well-formed (bad CDATA section)";
        case pugi::status_bad_doctype: return "not well-formed (bad document type declaration)";
        case pugi::status_bad_pcdata: return "not well-formed (bad character data)";
        case pugi::status_bad_start_element: return "not well-formed (bad start tag)";
        case pugi::status_bad_attribute: return "not well-formed (bad attribute)";
        case pugi::status_bad_end_element: return "not well-formed (bad end tag)";
        case pugi::status_end_element_mismatch: return "mismatched tag";
        case pugi::status_append_invalid_root: return "junk after document element";
        case pugi::status_no_document_element: return "no element found";
        default: return "not well-formed";
    }
}

// The blanks a lean load keeps that pugixml would drop: it takes a run of
// blanks for layout whenever the run ends at any markup but an end tag (or
// at one after a child), so a run beside a comment, processing instruction
// or CDATA section would go too. Each blank the scan noted there is written
// as a character reference to itself, which pugixml reads as the same
// character but as no blank, so the run stays. Offsets in the written text
// map back to the scanned one for error locations.
class KeptBlanks {
public:
    // `text` with the blanks at `at` (offsets in order) written as
    // references, in a buffer of pugixml's allocator with one spare byte.
    std::pair<Buffer, size_t> write(std::string_view text, const std::vector<size_t>& at, const MemoryBudget& budget,
                                    const std::string& what) {
        static constexpr std::string_view kSpace = "&#32;", kTab = "&#9;", kLineEnd = "&#10;";
        Buffer out = allocate_buffer(text.size() + at.size() * kSpace.size() + 1, budget, what);
        written_.reserve(at.size());
        size_t from = 0, to = 0;
        for (size_t blank : at) {
            if (blank < from) continue;  // the "\n" of a line end already written
            std::memcpy(out.get() + to, text.data() + from, blank - from);
            to += blank - from;
            const char c = text[blank];
            // A line end is one, "\r\n" or a lone "\r", as the parser reads it.
            const std::string_view ref = c == ' ' ? kSpace : c == '\t' ? kTab : kLineEnd;
            from = blank + (c == '\r' && blank + 1 < text.size() && text[blank + 1] == '\n' ? 2 : 1);
            std::memcpy(out.get() + to, ref.data(), ref.size());
            written_.push_back({to, to + ref.size(), blank, from});
            to += ref.size();
        }
        std::memcpy(out.get() + to, text.data() + from, text.size() - from);
        return {std::move(out), to + text.size() - from};
    }

    // The offset in the scanned text of `offset` in the written one.
    size_t original(size_t offset) const {
        auto it = std::upper_bound(written_.begin(), written_.end(), offset,
                                   [](size_t o, const Written& w) { return o < w.written_end; });
        if (it != written_.end() && offset >= it->written_start) return it->original_start;
        if (it == written_.begin()) return offset;
        --it;
        return offset - it->written_end + it->original_end;
    }

private:
    struct Written {
        size_t written_start, written_end;
        size_t original_start, original_end;
    };
    std::vector<Written> written_;
};

// Parses the document in `buf` (`size` bytes; the document takes the
// buffer) and applies the checks of a conforming reader. `original` gives
// the first bytes of the document as read, before any conversion.
std::unique_ptr<Document> parse_checked(Buffer buf, size_t size, const TextPrefix& original, LoadOptions options,
                                        const MemoryBudget& budget, const std::string& what) {
    TextPrefix text_prefix = original;
    const SourceEncoding encoding = source_encoding({buf.get(), size});
    const bool utf8_mark = starts_with_bytes({buf.get(), size}, {0xEF, 0xBB, 0xBF});
    if (!encoding.name.empty()) {
        auto [converted, converted_size] = to_utf8({buf.get(), size}, encoding, budget, what);
        // Error locations count in the converted text, made again from the
        // original bytes when one is needed.
        text_prefix = [&original, encoding, &what, original_size = size](size_t n) {
            // Only for the message of a failed load: charged nowhere.
            MemoryBudget unlimited{std::numeric_limits<std::int64_t>::max()};
            unlimited.shared = false;
            BudgetScope scope(unlimited);
            std::string raw = original(original_size);
            auto [again, again_size] = to_utf8(raw, encoding, unlimited, what);
            return std::string(again.get(), std::min(n, again_size));
        };
        buf = std::move(converted);
        size = converted_size;
    }
    const std::string_view bytes(buf.get(), size);
    const detail::MarkupFault scan = detail::first_markup_fault(bytes);
    if (scan.reason) fail_at(bytes, scan.offset, scan.reason);
    check_declared_encoding(encoding, utf8_mark, scan, bytes);

    // A document that never writes "xmlns" declares no namespace: its
    // tree needs no binding walk.
    const bool declares_namespaces = ::memmem(bytes.data(), bytes.size(), "xmlns", 5) != nullptr;
    KeptBlanks kept;
    const size_t scanned_size = size;
    if (!options.blank_texts && !scan.blanks_beside_markup.empty()) {
        auto [written, written_size] = kept.write(bytes, scan.blanks_beside_markup, budget, what);
        buf = std::move(written);
        size = written_size;
    }
    auto doc = std::make_unique<Document>();
    pugi::xml_parse_result res = doc->pugi_document().load_buffer_inplace_own(
        buf.release(), size, options.blank_texts ? kParseFlags : kLeanParseFlags, pugi::encoding_utf8);
    if (!res) {
        if (res.status == pugi::status_out_of_memory) {
            if (budget.exceeded || budget.shared_exceeded) over_memory(budget, what);
            throw std::bad_alloc();
        }
        fail(pugi_reason(res.status), kept.original(static_cast<size_t>(res.offset)), text_prefix);
    }

    bool seen_root = false;
    for (pugi::xml_node n : doc->pugi_document().children()) {
        // An element's offset is that of its name, after the "<".
        std::ptrdiff_t offset = n.offset_debug() - (n.type() == pugi::node_element ? 1 : 0);
        size_t at = kept.original(static_cast<size_t>(std::max<std::ptrdiff_t>(offset, 0)));
        switch (n.type()) {
            case pugi::node_element:
                if (seen_root) fail("junk after document element", at, text_prefix);
                seen_root = true;
                break;
            case pugi::node_pcdata:
            case pugi::node_cdata:
                if (n.type() == pugi::node_cdata || !all_xml_space(n.value()))
                    fail(seen_root ? "junk after document element" : "syntax error", at, text_prefix);
                break;
            default: break;
        }
    }
    if (!seen_root) fail("no element found", scanned_size, text_prefix);
    if (declares_namespaces) doc->index_namespaces();
    return doc;
}

std::int64_t effective_limit(std::int64_t max_size) { return max_size < 0 ? settings::MAX_XML_SIZE : max_size; }

[[noreturn]] void too_large(std::int64_t size, std::int64_t limit, const std::string& what) {
    throw ValueError(what + " is " + std::to_string(size) + " bytes, over the XML size limit of " +
                     std::to_string(limit) + " bytes");
}

struct Resolved {
    std::string_view uri;
    std::string_view local;
};

}  // namespace

namespace detail {

// What was declared by one element (or nothing, for the document's
// outermost scope), and what is in force over the elements it covers: the
// element itself and its descendants up to the next declaring element.
struct NamespaceScope {
    pugi::xml_node owner;
    const NamespaceScope* parent = nullptr;
    const NamespaceTable* table = nullptr;
    // The default namespace in force; none when none was ever declared.
    std::optional<std::string_view> default_uri;
};

struct NamespaceTable {
    struct Key {
        const NamespaceScope* scope;
        std::string_view prefix;
        bool operator==(const Key&) const = default;
    };
    struct KeyHash {
        std::size_t operator()(const Key& k) const noexcept {
            return std::hash<const void*>()(k.scope) * 31 + std::hash<std::string_view>()(k.prefix);
        }
    };
    std::deque<NamespaceScope> scopes;  // the first one is the outermost
    std::unordered_map<const pugi::xml_node_struct*, const NamespaceScope*> declaring;
    // The binding, in each scope, of every prefix an element name of that
    // scope uses; none for a prefix bound nowhere. Filled by the walk, so
    // resolving a name never looks at an ancestor.
    std::unordered_map<Key, std::optional<std::string_view>, KeyHash> prefixes;
};

namespace {
thread_local std::uint64_t attribute_reads = 0;
}  // namespace

std::uint64_t namespace_attribute_reads() { return attribute_reads; }

}  // namespace detail

namespace {

using detail::NamespaceScope;

// The prefix an attribute declares ("" for the default namespace), or
// none when it declares nothing.
std::optional<std::string_view> declared_prefix(std::string_view name) {
    if (!name.starts_with("xmlns")) return std::nullopt;
    if (name.size() == 5) return std::string_view();
    if (name[5] != ':') return std::nullopt;
    return name.substr(6);
}

pugi::xml_node first_element_child(pugi::xml_node n) {
    pugi::xml_node c = n.first_child();
    while (c && c.type() != pugi::node_element) c = c.next_sibling();
    return c;
}

pugi::xml_node next_element_sibling(pugi::xml_node n) {
    do n = n.next_sibling();
    while (n && n.type() != pugi::node_element);
    return n;
}

const NamespaceScope* child_scope(const NamespaceScope* parent, pugi::xml_node child) {
    if (!parent || parent->table->declaring.empty()) return parent;
    const auto& declaring = parent->table->declaring;
    auto it = declaring.find(child.internal_object());
    return it != declaring.end() ? it->second : parent;
}

Resolved resolve(pugi::xml_node n, const NamespaceScope* scope) {
    std::string_view qname = n.name();
    size_t colon = qname.find(':');
    if (colon == std::string_view::npos) return {scope && scope->default_uri ? *scope->default_uri : "", qname};
    std::string_view prefix = qname.substr(0, colon);
    if (prefix == "xml") return {kXmlNamespace, qname.substr(colon + 1)};
    std::optional<std::string_view> uri;
    if (scope && prefix.empty()) {
        uri = scope->default_uri;
    } else if (scope) {
        const auto& prefixes = scope->table->prefixes;
        if (auto it = prefixes.find({scope, prefix}); it != prefixes.end()) uri = it->second;
    }
    if (uri) return {*uri, qname.substr(colon + 1)};
    return {"", qname};
}

}  // namespace

ParseError::ParseError(const std::string& reason, std::int64_t line, std::int64_t column)
    : ValueError(reason + ": line " + std::to_string(line) + ", column " + std::to_string(column)),
      line_(line),
      column_(column) {}

// ---------------------------------------------------------------- loading

std::unique_ptr<Document> load_file(const std::filesystem::path& path, std::int64_t max_size, LoadOptions options) {
    const std::string name = path.string();
    std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(name.c_str(), "rb"), &std::fclose);
    if (!f) throw_file_error(errno, name);
    struct stat st {};
    if (::fstat(::fileno(f.get()), &st) != 0) throw_file_error(errno, name);
    if (S_ISDIR(st.st_mode)) throw_file_error(EISDIR, name);
    const std::int64_t limit = effective_limit(max_size);
    if (st.st_size > limit) too_large(st.st_size, limit, name);

    viewcore::ParseCharge charge(name);
    MemoryBudget budget{effective_memory_limit(options.max_memory)};
    BudgetScope scope(budget);
    // Read to the end rather than trusting the size: the file may grow, or
    // be no regular file at all.
    size_t capacity = static_cast<size_t>(st.st_size) + 1;
    size_t size = 0;
    Buffer buf = allocate_buffer(capacity, budget, name);
    for (;;) {
        if (size == capacity) {
            if (static_cast<std::int64_t>(size) >= limit) too_large(static_cast<std::int64_t>(size) + 1, limit, name);
            size_t grown = std::min<size_t>(capacity * 2, static_cast<size_t>(limit) + 1);
            Buffer bigger = allocate_buffer(grown, budget, name);
            std::memcpy(bigger.get(), buf.get(), size);
            buf = std::move(bigger);
            capacity = grown;
        }
        size_t n = std::fread(buf.get() + size, 1, capacity - size, f.get());
        size += n;
        if (n == 0) break;
    }
    if (std::ferror(f.get())) throw_file_error(errno ? errno : EIO, name);
    if (static_cast<std::int64_t>(size) > limit) too_large(static_cast<std::int64_t>(size), limit, name);
    auto original = [&name](size_t n) {
        std::string out(n, '\0');
        std::unique_ptr<FILE, int (*)(FILE*)> again(std::fopen(name.c_str(), "rb"), &std::fclose);
        if (!again) return std::string();
        out.resize(std::fread(out.data(), 1, n, again.get()));
        return out;
    };
    return parse_checked(std::move(buf), size, original, options, budget, name);
}

std::unique_ptr<Document> load_string(std::string_view text, std::int64_t max_size, LoadOptions options) {
    const std::int64_t limit = effective_limit(max_size);
    if (static_cast<std::int64_t>(text.size()) > limit)
        too_large(static_cast<std::int64_t>(text.size()), limit, "the document");
    viewcore::ParseCharge charge("the document");
    MemoryBudget budget{effective_memory_limit(options.max_memory)};
    BudgetScope scope(budget);
    Buffer buf = allocate_buffer(text.size() + 1, budget, "the document");
    std::memcpy(buf.get(), text.data(), text.size());
    auto original = [text](size_t n) { return std::string(text.substr(0, n)); };
    return parse_checked(std::move(buf), text.size(), original, options, budget, "the document");
}

// ---------------------------------------------------------------- namespaces

Document::Document() = default;
Document::~Document() = default;

Element Document::root() const {
    pugi::xml_node root = doc_.document_element();
    if (!namespaces_) return Element(root, nullptr);
    return Element(root, child_scope(&namespaces_->scopes.front(), root));
}

void Document::index_namespaces() {
    auto table = std::make_unique<detail::NamespaceTable>();
    table->scopes.push_back(NamespaceScope{pugi::xml_node(), nullptr, table.get(), std::nullopt});
    const NamespaceScope* current = &table->scopes.front();
    // The bindings in force, innermost last, by prefix ("" the default).
    std::unordered_map<std::string_view, std::vector<std::string_view>> bound;
    auto in_force = [&bound](std::string_view prefix) -> std::optional<std::string_view> {
        auto it = bound.find(prefix);
        if (it == bound.end() || it->second.empty()) return std::nullopt;
        return it->second.back();
    };
    const pugi::xml_node root = doc_.document_element();
    // Depth first without recursion: a document may nest deeper than a stack.
    for (pugi::xml_node n = root; n;) {
        viewcore::throw_if_abandoned();
        bool declares = false;
        for (pugi::xml_attribute a = n.first_attribute(); a; a = a.next_attribute()) {
            ++detail::attribute_reads;
            if (auto prefix = declared_prefix(a.name())) {
                bound[*prefix].push_back(a.value());
                declares = true;
            }
        }
        if (declares) {
            table->scopes.push_back(NamespaceScope{n, current, table.get(), in_force("")});
            current = &table->scopes.back();
            table->declaring.emplace(n.internal_object(), current);
        }
        const std::string_view qname = n.name();
        if (size_t colon = qname.find(':'); colon != std::string_view::npos && colon > 0) {
            const std::string_view prefix = qname.substr(0, colon);
            detail::NamespaceTable::Key key{current, prefix};
            if (!table->prefixes.contains(key)) table->prefixes.emplace(key, in_force(prefix));
        }
        if (pugi::xml_node child = first_element_child(n)) {
            n = child;
            continue;
        }
        // Leave every element that has no later sibling, innermost first.
        for (;;) {
            if (current->owner == n) {
                for (pugi::xml_attribute a = n.first_attribute(); a; a = a.next_attribute()) {
                    ++detail::attribute_reads;
                    if (auto prefix = declared_prefix(a.name())) bound[*prefix].pop_back();
                }
                current = current->parent;
            }
            if (n == root) {
                n = pugi::xml_node();
                break;
            }
            if (pugi::xml_node sibling = next_element_sibling(n)) {
                n = sibling;
                break;
            }
            n = n.parent();
        }
    }
    namespaces_ = std::move(table);
}

// ---------------------------------------------------------------- elements

Element Children::iterator::operator*() const { return Element(node_, child_scope(scope_, node_)); }

Children::iterator& Children::iterator::operator++() {
    // Every walk of a parse goes through here: where a stopping program's
    // parse ends.
    viewcore::throw_if_abandoned();
    node_ = next_element_sibling(node_);
    return *this;
}

Children::iterator Children::begin() const { return iterator(first_element_child(parent_), scope_); }

std::string Element::tag() const {
    Resolved r = resolve(node_, scope_);
    if (r.uri.empty()) return std::string(r.local);
    std::string out;
    out.reserve(r.uri.size() + r.local.size() + 2);
    out += '{';
    out += r.uri;
    out += '}';
    out += r.local;
    return out;
}

std::string_view Element::local_name() const { return resolve(node_, scope_).local; }

std::string_view Element::namespace_uri() const { return resolve(node_, scope_).uri; }

bool Element::is(std::string_view uri, std::string_view local) const {
    if (!node_) return false;
    // The name is compared first: most siblings fail there, before any
    // namespace lookup.
    std::string_view qname = node_.name();
    if (!qname.ends_with(local)) return false;
    size_t prefix_len = qname.size() - local.size();
    if (prefix_len != 0 && qname[prefix_len - 1] != ':') return false;
    Resolved r = resolve(node_, scope_);
    return r.local == local && r.uri == uri;
}

std::optional<std::string> Element::text() const {
    // A lean load keeps the leading text in the element's own value; text
    // nodes that follow it (after a CDATA section, say) still join it.
    std::string out = node_.value();
    pugi::xml_node c = node_.first_child();
    if (out.empty() && (!c || (c.type() != pugi::node_pcdata && c.type() != pugi::node_cdata))) return std::nullopt;
    for (; c && (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata); c = c.next_sibling())
        out += c.value();
    if (out.empty()) return std::nullopt;
    return out;
}

std::optional<std::string_view> Element::attribute(std::string_view name) const {
    for (pugi::xml_attribute a = node_.first_attribute(); a; a = a.next_attribute())
        if (name == a.name()) return std::string_view(a.value());
    return std::nullopt;
}

std::string_view Element::attribute_or(std::string_view name, std::string_view fallback) const {
    return attribute(name).value_or(fallback);
}

std::string_view Element::attribute_at(std::string_view name) const {
    if (auto v = attribute(name)) return *v;
    throw KeyError(name);
}

Element Element::parent() const {
    pugi::xml_node p = node_.parent();
    if (!p || p.type() != pugi::node_element) return Element();
    // The scope an element declares ends with it.
    return Element(p, scope_ && scope_->owner == node_ ? scope_->parent : scope_);
}

// ---------------------------------------------------------------- paths

Path::Path(std::string_view expression, const PrefixMap& ns) {
    std::string_view rest = expression;
    auto bad = [&](const std::string& why) {
        throw ValueError("unsupported path '" + std::string(expression) + "': " + why);
    };
    if (rest == ".") return;
    if (rest.starts_with("./")) rest.remove_prefix(2);
    if (rest.empty()) bad("no step");
    auto default_uri = [&]() -> std::string {
        for (const auto& [prefix, uri] : ns)
            if (prefix.empty()) return uri;
        return "";
    };
    while (true) {
        size_t slash = std::string_view::npos;
        if (rest.starts_with('{')) {
            size_t close = rest.find('}');
            if (close == std::string_view::npos) bad("unclosed '{'");
            slash = rest.find('/', close);
        } else {
            slash = rest.find('/');
        }
        std::string_view step = rest.substr(0, slash);
        Step s;
        if (step.starts_with('{')) {
            size_t close = step.find('}');
            s.uri = std::string(step.substr(1, close - 1));
            s.local = std::string(step.substr(close + 1));
        } else if (size_t colon = step.find(':'); colon != std::string_view::npos) {
            std::string_view prefix = step.substr(0, colon);
            auto it = std::find_if(ns.begin(), ns.end(), [&](const auto& p) { return p.first == prefix; });
            if (prefix.empty() || it == ns.end()) bad("prefix '" + std::string(prefix) + "' not found in prefix map");
            s.uri = it->second;
            s.local = std::string(step.substr(colon + 1));
        } else {
            s.uri = default_uri();
            s.local = std::string(step);
        }
        if (s.local.empty() || s.local == "." || s.local == ".." || s.local.find_first_of("*[]@():/{}") != std::string::npos)
            bad("step '" + std::string(step) + "'");
        steps_.push_back(std::move(s));
        if (slash == std::string_view::npos) break;
        rest.remove_prefix(slash + 1);
    }
}

template <class F>
bool Path::walk(Element at, size_t depth, F& found) const {
    if (depth == steps_.size()) return found(at);
    const Step& s = steps_[depth];
    for (Element child : at.children())
        if (child.is(s.uri, s.local) && walk(child, depth + 1, found)) return true;
    return false;
}

std::vector<Element> Path::find_all(Element from) const {
    std::vector<Element> out;
    if (!from) return out;
    auto collect = [&out](Element e) {
        out.push_back(e);
        return false;
    };
    walk(from, 0, collect);
    return out;
}

Element Path::find(Element from) const {
    Element first;
    if (!from) return first;
    auto stop = [&first](Element e) {
        first = e;
        return true;
    };
    walk(from, 0, stop);
    return first;
}

// ---------------------------------------------------------------- numbers

namespace {

[[noreturn]] void no_text(const char* kind) {
    throw TypeError(std::string(kind) + " expected from an element's text, but the element has none");
}

[[noreturn]] void not_numeral(const char* kind, std::string_view text) {
    throw ValueError("not " + std::string(kind) + " numeral: '" + std::string(text) + "'");
}

bool digits_only(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::int64_t int_from_text(std::string_view text) {
    std::string_view s = trim(text);
    std::string_view body = s;
    if (!body.empty() && (body.front() == '+' || body.front() == '-')) body.remove_prefix(1);
    if (!digits_only(body)) not_numeral("an integer", text);
    // Parsed with its sign so the most negative value reads back too.
    std::string_view numeral = s.front() == '+' ? s.substr(1) : s;
    std::int64_t v = 0;
    auto [end, ec] = std::from_chars(numeral.data(), numeral.data() + numeral.size(), v);
    if (ec == std::errc::result_out_of_range) throw ValueError("integer out of range: '" + std::string(text) + "'");
    if (ec != std::errc() || end != numeral.data() + numeral.size()) not_numeral("an integer", text);
    return v;
}

std::int64_t int_from_text(const std::optional<std::string>& text) {
    if (!text) no_text("an integer");
    return int_from_text(std::string_view(*text));
}

double real_from_text(std::string_view text) {
    std::string_view s = trim(text);
    std::string_view body = s;
    if (!body.empty() && (body.front() == '+' || body.front() == '-')) body.remove_prefix(1);
    auto digit = [&](size_t i) { return i < body.size() && body[i] >= '0' && body[i] <= '9'; };
    // digits [. digits] | . digits, then an optional exponent. The decimal
    // magnitude is kept to tell an overflow from an underflow.
    size_t i = 0;
    size_t int_digits = 0, frac_digits = 0;
    std::int64_t magnitude = 0;  // position of the first significant digit
    bool significant = false;
    for (; digit(i); ++i, ++int_digits)
        if (significant || body[i] != '0') significant = true, ++magnitude;
    if (i < body.size() && body[i] == '.') {
        for (++i; digit(i); ++i, ++frac_digits)
            if (!significant) {
                if (body[i] != '0') significant = true;
                else --magnitude;
            }
    }
    if (int_digits + frac_digits == 0) not_numeral("a real", text);
    if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
        ++i;
        bool negative = i < body.size() && body[i] == '-';
        if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
        size_t exp_digits = 0;
        std::int64_t exponent = 0;
        for (; digit(i); ++i, ++exp_digits) exponent = std::min<std::int64_t>(exponent * 10 + (body[i] - '0'), 100000);
        if (exp_digits == 0) not_numeral("a real", text);
        magnitude += negative ? -exponent : exponent;
    }
    if (i != body.size()) not_numeral("a real", text);
    std::string_view numeral = s.front() == '+' ? s.substr(1) : s;
    double v = 0;
    auto [end, ec] = std::from_chars(numeral.data(), numeral.data() + numeral.size(), v);
    if (ec == std::errc::result_out_of_range) {
        // Underflow reads as zero (as every reader does); overflow has no
        // finite value.
        if (magnitude <= 0) return numeral.front() == '-' ? -0.0 : 0.0;
        throw ValueError("real out of range: '" + std::string(text) + "'");
    }
    if (ec != std::errc() || end != numeral.data() + numeral.size()) not_numeral("a real", text);
    return v;
}

double real_from_text(const std::optional<std::string>& text) {
    if (!text) no_text("a real");
    return real_from_text(std::string_view(*text));
}

}  // namespace zolto::log::commands::parser::xmltools
