#include "zolto/log/commands/parser/xmltools/xmltools.hpp"

#include <iconv.h>
#include <malloc.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>

#include "zolto/log/commands/settings/settings.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define ZOLTO_XML_AVX2 1
#endif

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
// check). Blocks made with no load running are not counted.
struct MemoryBudget {
    std::int64_t limit = 0;
    std::int64_t used = 0;
    bool exceeded = false;
};

thread_local MemoryBudget* active_budget = nullptr;

void* counted_allocate(size_t size) {
    MemoryBudget* budget = active_budget;
    if (budget && budget->used + static_cast<std::int64_t>(size) > budget->limit) {
        budget->exceeded = true;
        return nullptr;
    }
    void* p = std::malloc(size);
    if (budget && p) budget->used += static_cast<std::int64_t>(::malloc_usable_size(p));
    return p;
}

// Also frees blocks made before these functions were installed: both are
// malloc's.
void counted_deallocate(void* p) {
    if (MemoryBudget* budget = active_budget; budget && p)
        budget->used -= static_cast<std::int64_t>(::malloc_usable_size(p));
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
    return max_memory < 0 ? settings::MAX_XML_MEMORY : max_memory;
}

[[noreturn]] void over_memory(const MemoryBudget& budget, const std::string& what) {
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
        if (budget.exceeded) over_memory(budget, what);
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
            MemoryBudget unlimited{std::numeric_limits<std::int64_t>::max()};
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

    auto doc = std::make_unique<Document>();
    pugi::xml_parse_result res = doc->pugi_document().load_buffer_inplace_own(
        buf.release(), size, options.blank_texts ? kParseFlags : kLeanParseFlags, pugi::encoding_utf8);
    if (!res) {
        if (res.status == pugi::status_out_of_memory) {
            if (budget.exceeded) over_memory(budget, what);
            throw std::bad_alloc();
        }
        fail(pugi_reason(res.status), static_cast<size_t>(res.offset), text_prefix);
    }
    // The scan saw the text end inside an element; the parser refuses that
    // with its own reason, this is only a backstop.
    if (scan.unfinished) fail("no element found", size, text_prefix);

    bool seen_root = false;
    for (pugi::xml_node n : doc->pugi_document().children()) {
        // An element's offset is that of its name, after the "<".
        std::ptrdiff_t offset = n.offset_debug() - (n.type() == pugi::node_element ? 1 : 0);
        size_t at = static_cast<size_t>(std::max<std::ptrdiff_t>(offset, 0));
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
    if (!seen_root) fail("no element found", size, text_prefix);
    return doc;
}

std::int64_t effective_limit(std::int64_t max_size) { return max_size < 0 ? settings::MAX_XML_SIZE : max_size; }

[[noreturn]] void too_large(std::int64_t size, std::int64_t limit, const std::string& what) {
    throw ValueError(what + " is " + std::to_string(size) + " bytes, over the XML size limit of " +
                     std::to_string(limit) + " bytes");
}

std::optional<std::string_view> lookup_prefix(pugi::xml_node n, std::string_view prefix) {
    if (prefix == "xml") return kXmlNamespace;
    for (; n && n.type() == pugi::node_element; n = n.parent()) {
        for (pugi::xml_attribute a = n.first_attribute(); a; a = a.next_attribute()) {
            std::string_view name = a.name();
            if (!name.starts_with("xmlns")) continue;
            if (prefix.empty() ? name.size() == 5 : (name.size() == 6 + prefix.size() && name[5] == ':' &&
                                                     name.substr(6) == prefix))
                return std::string_view(a.value());
        }
    }
    return std::nullopt;
}

struct Resolved {
    std::string_view uri;
    std::string_view local;
};

Resolved resolve(pugi::xml_node n) {
    std::string_view qname = n.name();
    size_t colon = qname.find(':');
    if (colon == std::string_view::npos) return {lookup_prefix(n, "").value_or(""), qname};
    if (auto uri = lookup_prefix(n, qname.substr(0, colon))) return {*uri, qname.substr(colon + 1)};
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
    MemoryBudget budget{effective_memory_limit(options.max_memory)};
    BudgetScope scope(budget);
    Buffer buf = allocate_buffer(text.size() + 1, budget, "the document");
    std::memcpy(buf.get(), text.data(), text.size());
    auto original = [text](size_t n) { return std::string(text.substr(0, n)); };
    return parse_checked(std::move(buf), text.size(), original, options, budget, "the document");
}

// ---------------------------------------------------------------- elements

Element Children::iterator::operator*() const { return Element(node_); }

Children::iterator& Children::iterator::operator++() {
    do node_ = node_.next_sibling();
    while (node_ && node_.type() != pugi::node_element);
    return *this;
}

Children::iterator Children::begin() const {
    pugi::xml_node n = parent_.first_child();
    while (n && n.type() != pugi::node_element) n = n.next_sibling();
    return iterator(n);
}

std::string Element::tag() const {
    Resolved r = resolve(node_);
    if (r.uri.empty()) return std::string(r.local);
    std::string out;
    out.reserve(r.uri.size() + r.local.size() + 2);
    out += '{';
    out += r.uri;
    out += '}';
    out += r.local;
    return out;
}

std::string_view Element::local_name() const { return resolve(node_).local; }

std::string_view Element::namespace_uri() const { return resolve(node_).uri; }

bool Element::is(std::string_view uri, std::string_view local) const {
    if (!node_) return false;
    // The name is compared first: most siblings fail there, before any
    // namespace lookup.
    std::string_view qname = node_.name();
    if (!qname.ends_with(local)) return false;
    size_t prefix_len = qname.size() - local.size();
    if (prefix_len != 0 && qname[prefix_len - 1] != ':') return false;
    Resolved r = resolve(node_);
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
    return p && p.type() == pugi::node_element ? Element(p) : Element();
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

// ---------------------------------------------------------------- detail

namespace detail {

namespace {

constexpr bool is_xml_space(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// XML's Char production (surrogates never decode from UTF-8).
constexpr bool is_char(std::uint32_t v) {
    return v == 0x9 || v == 0xA || v == 0xD || (v >= 0x20 && v <= 0xD7FF) || (v >= 0xE000 && v <= 0xFFFD) ||
           (v >= 0x10000 && v <= 0x10FFFF);
}

// XML's NameStartChar and NameChar productions.
constexpr bool is_name_start(std::uint32_t c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':' || (c >= 0xC0 && c <= 0xD6) ||
           (c >= 0xD8 && c <= 0xF6) || (c >= 0xF8 && c <= 0x2FF) || (c >= 0x370 && c <= 0x37D) ||
           (c >= 0x37F && c <= 0x1FFF) || (c >= 0x200C && c <= 0x200D) || (c >= 0x2070 && c <= 0x218F) ||
           (c >= 0x2C00 && c <= 0x2FEF) || (c >= 0x3001 && c <= 0xD7FF) || (c >= 0xF900 && c <= 0xFDCF) ||
           (c >= 0xFDF0 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0xEFFFF);
}

constexpr bool is_name_char(std::uint32_t c) {
    return is_name_start(c) || c == '-' || c == '.' || (c >= '0' && c <= '9') || c == 0xB7 ||
           (c >= 0x300 && c <= 0x36F) || (c >= 0x203F && c <= 0x2040);
}

// Classes of bytes: ASCII name characters and name start characters; name
// bytes are those and every byte from 0x80; XML's blanks.
enum : unsigned char { kNameChar = 1, kNameStart = 2, kNameByte = 4, kBlank = 8 };
constexpr std::array<unsigned char, 256> kNameClass = [] {
    std::array<unsigned char, 256> t{};
    for (std::uint32_t c = 0; c < 0x100; ++c)
        t[c] = static_cast<unsigned char>(c >= 0x80 ? kNameByte
                                                    : (is_name_char(c) ? kNameChar | kNameByte : 0) |
                                                          (is_name_start(c) ? kNameStart : 0) |
                                                          (is_xml_space(static_cast<unsigned char>(c)) ? kBlank : 0));
    return t;
}();

// The length of the UTF-8 form of a character XML allows at p[i] (a byte
// from 0x80), its code point in `cp`; 0 when the bytes are none: broken,
// overlong, a surrogate, past U+10FFFF, U+FFFE or U+FFFF.
size_t decode_char(const unsigned char* p, size_t i, size_t n, std::uint32_t& cp) {
    const unsigned char c = p[i];
    size_t len;
    if (c >= 0xC2 && c <= 0xDF) len = 2, cp = c & 0x1F;
    else if (c >= 0xE0 && c <= 0xEF) len = 3, cp = c & 0x0F;
    else if (c >= 0xF0 && c <= 0xF4) len = 4, cp = c & 0x07;
    else return 0;
    if (n - i < len) return 0;
    for (size_t k = 1; k < len; ++k) {
        if ((p[i + k] & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (p[i + k] & 0x3F);
    }
    if ((len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || !is_char(cp)) return 0;
    return len;
}

constexpr bool is_ascii_letter(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

constexpr bool is_pubid_char(unsigned char c) {
    return c == ' ' || c == '\r' || c == '\n' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           (c >= '0' && c <= '9') || std::string_view("-'()+,./:=?;!*#@$_%").find(static_cast<char>(c)) !=
                                         std::string_view::npos;
}

constexpr const char* kInvalidToken = "not well-formed (invalid token)";
constexpr const char* kSyntaxError = "syntax error";
constexpr const char* kJunkAfterRoot = "junk after document element";
constexpr const char* kUnclosedToken = "unclosed token";
constexpr const char* kBadDeclaration = "XML declaration not well-formed";
constexpr const char* kMisplacedDeclaration = "XML or text declaration not at start of entity";
constexpr const char* kDuplicateAttribute = "duplicate attribute";

#if defined(ZOLTO_XML_AVX2)
const bool kAvx2 = __builtin_cpu_supports("avx2");

// The first of the bytes A, B, C, a control character but the line feed or
// a byte from 0x80 in p[i, n), thirty-two bytes a step; or the offset where
// fewer than thirty-two are left.
template <char A, char B, char C>
[[gnu::target("avx2"), gnu::noinline]] size_t long_run_stop(const unsigned char* p, size_t i, size_t n) {
    const __m256i a = _mm256_set1_epi8(A), b = _mm256_set1_epi8(B), c = _mm256_set1_epi8(C);
    const __m256i lf = _mm256_set1_epi8('\n'), space = _mm256_set1_epi8(' ');
    for (; i + 32 <= n; i += 32) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i));
        const __m256i odd = _mm256_andnot_si256(_mm256_cmpeq_epi8(v, lf), _mm256_cmpgt_epi8(space, v));
        const __m256i hit = _mm256_or_si256(_mm256_or_si256(_mm256_cmpeq_epi8(v, a), _mm256_cmpeq_epi8(v, b)),
                                            _mm256_or_si256(_mm256_cmpeq_epi8(v, c), odd));
        if (const unsigned bits = static_cast<unsigned>(_mm256_movemask_epi8(hit))) return i + std::countr_zero(bits);
    }
    return i;
}
#endif

// One pass over the whole text: every byte is checked to be UTF-8 of a
// character XML allows, and the markup to follow XML's productions (the
// DTD's own declarations aside), with the checks the parser leaves out.
// Text runs, values, comments and the like are crossed sixteen bytes at a
// time. What the parser checks in its own pass (end tags matching their
// start tags) is left to it.
class MarkupScan {
public:
    explicit MarkupScan(std::string_view text)
        : text_(text), p_(reinterpret_cast<const unsigned char*>(text.data())), n_(text.size()) {}

    MarkupFault run() {
        size_t i = starts(0, "\xEF\xBB\xBF") ? 3 : 0;
        if (starts(i, "<?xml") && (is_xml_space(at(i + 5)) || at(i + 5) == '?')) i = xml_declaration(i);
        while (i < n_) {
            if (depth_ == 0) {
                // Around the document element: white space, comments,
                // processing instructions and (before it) one DOCTYPE.
                i = skip_space(i);
                if (i < n_) i = p_[i] == '<' ? markup(i) : fault(i, root_done_ ? kJunkAfterRoot : kSyntaxError);
                continue;
            }
            // Layout between tags ("\n  <") ends in a few bytes.
            while (i < n_ && (p_[i] == '\n' || p_[i] == ' ')) ++i;
            if (i < n_ && p_[i] != '<') i = seek<'<', '&', ']', true>(i);
            if (i >= n_) break;
            if (p_[i] == '<') i = markup(i);
            else if (p_[i] == '&') i = reference(i);
            else i = starts(i, "]]>") ? fault(i, kInvalidToken) : i + 1;
        }
        if (!fault_.reason && depth_ > 0) fault_.unfinished = true;
        return fault_;
    }

private:
    static constexpr size_t npos = std::string_view::npos;

    bool starts(size_t i, std::string_view s) const { return i <= n_ && text_.substr(i).starts_with(s); }
    unsigned char at(size_t i) const { return i < n_ ? p_[i] : 0; }
    // Ends the scan; npos as the next offset stops every loop.
    size_t fault(size_t offset, const char* reason) {
        fault_.offset = offset;
        fault_.reason = reason;
        return npos;
    }
    // A token the text ends in, or a fault at `i`.
    size_t unexpected(size_t i) { return i >= n_ ? fault(n_, kUnclosedToken) : fault(i, kInvalidToken); }
    size_t skip_space(size_t i) const {
        while (i < n_ && is_xml_space(p_[i])) ++i;
        return i;
    }

    // The first of the bytes A, B, C from `i`, n_ at the end; the bytes
    // before it are plain printable ASCII or line feeds, but for the stray
    // ones that stopped the run. In character data (`Text`), a run longer
    // than sixteen bytes goes on thirty-two bytes a step where the
    // processor can; values and tags are mostly shorter than the switch
    // costs.
    template <char A, char B, char C, bool Text = false>
    size_t next_stop(size_t i) const {
#if defined(__SSE2__)
        const __m128i a = _mm_set1_epi8(A), b = _mm_set1_epi8(B), c = _mm_set1_epi8(C);
        const __m128i lf = _mm_set1_epi8('\n'), space = _mm_set1_epi8(' ');
        auto stops = [&](size_t at) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p_ + at));
            // Signed: the bytes from 0x80 are below the space too.
            const __m128i odd = _mm_andnot_si128(_mm_cmpeq_epi8(v, lf), _mm_cmplt_epi8(v, space));
            const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, a), _mm_cmpeq_epi8(v, b)),
                                             _mm_or_si128(_mm_cmpeq_epi8(v, c), odd));
            return static_cast<unsigned>(_mm_movemask_epi8(hit));
        };
#if defined(ZOLTO_XML_AVX2)
        if (Text && kAvx2 && i + 48 <= n_) {
            if (const unsigned bits = stops(i)) return i + std::countr_zero(bits);
            i = long_run_stop<A, B, C>(p_, i + 16, n_);
            if (i + 32 <= n_) return i;
        }
#endif
        for (; i + 16 <= n_; i += 16)
            if (const unsigned bits = stops(i)) return i + std::countr_zero(bits);
#endif
        for (; i < n_; ++i) {
            const unsigned char x = p_[i];
            if (x == A || x == B || x == C || x >= 0x80 || (x < ' ' && x != '\n')) return i;
        }
        return n_;
    }

    // The first of the bytes A, B, C from `i`, every byte before it checked
    // to be text; n_ at the end, npos on a fault.
    template <char A, char B, char C, bool Text = false>
    size_t seek(size_t i) {
        for (;;) {
            i = next_stop<A, B, C, Text>(i);
            if (i >= n_) return n_;
            const unsigned char x = p_[i];
            if (x == A || x == B || x == C) return i;
            if (x < 0x80) {
                if (x != '\t' && x != '\r') return fault(i, kInvalidToken);
                ++i;
                continue;
            }
            std::uint32_t cp;
            const size_t len = decode_char(p_, i, n_, cp);
            if (!len) return fault(i, kInvalidToken);
            i += len;
        }
    }

    // Past the first `end` from `i` (`end` starts with C), every byte before
    // it checked to be text.
    template <char C>
    size_t past(size_t i, std::string_view end) {
        for (;; ++i) {
            i = seek<C, C, C>(i);
            if (i >= n_) return i == n_ ? fault(n_, kUnclosedToken) : npos;
            if (starts(i, end)) return i + end.size();
        }
    }

    // The end of the Name at `i`; npos (a fault) when none starts there.
    size_t name(size_t i) {
        if (i >= n_) return fault(n_, kUnclosedToken);
        std::uint32_t cp;
        if (p_[i] < 0x80) {
            if (!(kNameClass[p_[i]] & kNameStart)) return fault(i, kInvalidToken);
            ++i;
        } else {
            const size_t len = decode_char(p_, i, n_, cp);
            if (!len || !is_name_start(cp)) return fault(i, kInvalidToken);
            i += len;
        }
        for (;;) {
            while (i < n_ && (kNameClass[p_[i]] & kNameChar)) ++i;
            if (i >= n_ || p_[i] < 0x80) return i;
            const size_t len = decode_char(p_, i, n_, cp);
            if (!len || !is_name_char(cp)) return fault(i, kInvalidToken);
            i += len;
        }
    }

    // The XML declaration at `i`: version, then optionally encoding and
    // standalone in that order, each after white space.
    size_t xml_declaration(size_t i) {
        static constexpr std::string_view kPseudo[] = {"version", "encoding", "standalone"};
        size_t next = 0;  // the first pseudo-attribute still allowed
        for (size_t j = i + 5;;) {
            size_t k = skip_space(j);
            if (next > 0 && starts(k, "?>")) return k + 2;
            if (k == j || k >= n_) return fault(k, kBadDeclaration);
            size_t which = next;
            while (which < 3 && !starts(k, kPseudo[which])) ++which;
            if (which == 3 || (next == 0 && which != 0)) return fault(k, kBadDeclaration);
            k = skip_space(k + kPseudo[which].size());
            if (at(k) != '=') return fault(k, kBadDeclaration);
            k = skip_space(k + 1);
            const unsigned char quote = at(k);
            if (quote != '"' && quote != '\'') return fault(k, kBadDeclaration);
            const size_t start = k + 1;
            size_t end = start;
            while (end < n_ && (is_ascii_letter(p_[end]) || (p_[end] >= '0' && p_[end] <= '9') || p_[end] == '.' ||
                                p_[end] == '_' || p_[end] == '-'))
                ++end;
            if (at(end) != quote) return fault(end, kBadDeclaration);
            const std::string_view value = text_.substr(start, end - start);
            bool ok;
            if (which == 0) {
                ok = value.size() > 2 && value.starts_with("1.") &&
                     value.find_first_not_of("0123456789", 2) == std::string_view::npos;
            } else if (which == 1) {
                ok = !value.empty() && is_ascii_letter(static_cast<unsigned char>(value[0]));
                fault_.declared_encoding = value;
                fault_.declared_encoding_offset = start;
            } else {
                ok = value == "yes" || value == "no";
            }
            if (!ok) return fault(start, kBadDeclaration);
            next = which + 1;
            j = end + 1;
        }
    }

    // Markup at the "<" at `i`.
    [[gnu::always_inline]] size_t markup(size_t i) {
        switch (at(i + 1)) {
            case '/': return end_tag(i);
            case '?': return processing_instruction(i);
            case '!': break;
            default: return start_tag(i);
        }
        if (starts(i, "<!--")) return comment(i);
        if (depth_ > 0 && starts(i, "<![CDATA[")) return past<']'>(i + 9, "]]>");
        if (depth_ == 0 && !root_seen_ && !doctype_seen_ && starts(i, "<!DOCTYPE")) return doctype(i);
        return fault(i, root_done_ ? kJunkAfterRoot : kInvalidToken);
    }

    // A start tag. The parser checks its grammar for ASCII (a name, then
    // "name = quoted value" apart by white space, and a name character,
    // even a byte from 0x80, right after a value is its error); left here
    // are names past ASCII, the values (no "<", well-formed references) and
    // each attribute named once.
    size_t start_tag(size_t i) {
        if (root_done_) return fault(i, kJunkAfterRoot);
        names_.clear();
        first_end_ = i + 1;  // no first name yet
        size_t previous = npos;  // the closing quote of the value before
        unsigned char quote = 0;  // of the value the tag is in, 0 outside
        // Sixteen bytes at a time; the stops in them are taken in order.
        for (size_t j = i + 1;;) {
            if (j >= n_) return fault(n_, kUnclosedToken);
            const size_t base = j;
            unsigned bits = tag_stops(base);
            size_t next = base + 16;
            while (bits) {
                const size_t k = base + std::countr_zero(bits);
                bits &= bits - 1;
                const unsigned char x = p_[k];
                if (quote) {
                    if (x == quote) {
                        quote = 0;
                        previous = k;
                        continue;
                    }
                    if (x == '"' || x == '\'' || x == '>') continue;
                    if (x == '<') return fault(k, kInvalidToken);
                    if (x == '&') {
                        next = reference(k);
                        if (next == npos) return npos;
                        break;
                    }
                } else {
                    if (x == '>') {
                        if (names_.size() > 16 && !check_names(i)) return npos;
                        root_seen_ = true;
                        if (p_[k - 1] != '/') ++depth_;
                        else if (depth_ == 0) root_done_ = true;
                        return k + 1;
                    }
                    if (x == '"' || x == '\'') {
                        if (!note_attribute(i, previous, k)) return npos;
                        quote = x;
                        continue;
                    }
                    if (x == '<' || x == '&') return fault(k, kInvalidToken);
                }
                // A byte that is no plain printable ASCII: a tab or a carriage
                // return, or a character past ASCII, which outside a value is
                // a name character (a name starts after a byte that is no
                // name byte).
                if (x < 0x80) {
                    if (x != '\t' && x != '\r') return fault(k, kInvalidToken);
                    continue;
                }
                std::uint32_t cp;
                const size_t len = decode_char(p_, k, n_, cp);
                if (!len) return fault(k, kInvalidToken);
                if (!quote) {
                    const bool first = !(kNameClass[p_[k - 1]] & kNameByte);
                    if (!(first ? is_name_start(cp) : is_name_char(cp))) return fault(k, kInvalidToken);
                }
                if (k + len >= base + 16) {
                    next = k + len;
                    break;
                }
                bits &= ~0u << (k + len - base);
            }
            j = next;
        }
    }

    // The bytes of p_[at, at + 16) where a tag may stop: quotes, "<", ">",
    // "&", and bytes that are no plain printable ASCII but the line feed.
    unsigned tag_stops(size_t at) const {
#if defined(__SSE2__)
        if (at + 16 <= n_) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p_ + at));
            const __m128i odd =
                _mm_andnot_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('\n')), _mm_cmplt_epi8(v, _mm_set1_epi8(' ')));
            const __m128i quotes =
                _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\'')));
            const __m128i markup = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('<')),
                                                             _mm_cmpeq_epi8(v, _mm_set1_epi8('>'))),
                                                _mm_cmpeq_epi8(v, _mm_set1_epi8('&')));
            return static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(quotes, markup), odd)));
        }
#endif
        unsigned bits = 0;
        for (size_t k = at; k < n_ && k < at + 16; ++k) {
            const unsigned char x = p_[k];
            if (x == '"' || x == '\'' || x == '<' || x == '>' || x == '&' || x >= 0x80 || (x < ' ' && x != '\n'))
                bits |= 1u << (k - at);
        }
        return bits;
    }

    // The name of the attribute whose value opens at `quote` ("name =" and
    // blanks before it) differs from the others of the tag at `tag`. A
    // name after a value starts past the blanks after it; the first name
    // is only known by its end (it follows the tag's name), so the others
    // are compared with the bytes before that end.
    bool note_attribute(size_t tag, size_t previous, size_t quote) {
        size_t end = quote;
        while (kNameClass[p_[end - 1]] & kBlank) --end;
        if (p_[end - 1] != '=') return true;  // the parser's error
        --end;
        while (kNameClass[p_[end - 1]] & kBlank) --end;
        if (previous == npos) {
            first_end_ = end;
            return true;
        }
        size_t start = previous + 1;
        while (start < end && (kNameClass[p_[start]] & kBlank)) ++start;
        const std::string_view name = text_.substr(start, end - start);
        const size_t size = name.size();
        // The first name is as long when a byte that is no name byte is
        // before as many bytes.
        if (first_end_ - tag > size && !(kNameClass[p_[first_end_ - size - 1]] & kNameByte) &&
            std::memcmp(p_ + first_end_ - size, name.data(), size) == 0)
            return fault(start, kDuplicateAttribute), false;
        if (names_.size() < 16) {
            for (const auto& [other, offset] : names_)
                if (other.size() == size && std::memcmp(other.data(), name.data(), size) == 0)
                    return fault(start, kDuplicateAttribute), false;
        }
        names_.emplace_back(name, start);
        return true;
    }

    // An end tag; the parser checks that it names its start tag.
    size_t end_tag(size_t i) {
        if (depth_ == 0) return fault(i, root_done_ ? kJunkAfterRoot : kSyntaxError);
        const size_t j = seek<'>', '>', '>'>(i + 2);
        if (j >= n_) return j == n_ ? fault(n_, kUnclosedToken) : npos;
        if (--depth_ == 0) root_done_ = true;
        return j + 1;
    }

    // A processing instruction: a target that is a Name other than "xml"
    // in any case (the declaration, read at the start, is the only one).
    size_t processing_instruction(size_t i) {
        const size_t target = i + 2;
        size_t j = name(target);
        if (j == npos) return npos;
        if (j - target == 3 && (p_[target] | 0x20) == 'x' && (p_[target + 1] | 0x20) == 'm' &&
            (p_[target + 2] | 0x20) == 'l')
            return fault(i, starts(target, "xml") ? kMisplacedDeclaration : kInvalidToken);
        if (starts(j, "?>")) return j + 2;
        if (!is_xml_space(at(j))) return unexpected(j);
        return past<'?'>(j + 1, "?>");
    }

    // A comment, in which "--" only ends it.
    size_t comment(size_t i) {
        const size_t j = past<'-'>(i + 4, "--");
        if (j == npos) return npos;
        if (at(j) != '>') return j >= n_ ? fault(n_, kUnclosedToken) : fault(j - 2, kInvalidToken);
        return j + 1;
    }

    // A reference at the "&" at `i`: one of the five predefined entities or
    // a character reference to a character XML allows.
    size_t reference(size_t i) {
        size_t j = i + 1;
        if (at(j) == '#') {
            ++j;
            const bool hex = at(j) == 'x';
            if (hex) ++j;
            std::uint32_t value = 0;
            size_t digits = 0;
            for (;; ++j, ++digits) {
                const unsigned char c = at(j);
                std::uint32_t d;
                if (c >= '0' && c <= '9') d = c - '0';
                else if (hex && (c | 0x20) >= 'a' && (c | 0x20) <= 'f') d = (c | 0x20) - 'a' + 10;
                else break;
                value = std::min<std::uint32_t>(value * (hex ? 16 : 10) + d, 0x110000);
            }
            if (digits == 0 || at(j) != ';') return unexpected(j);
            if (!is_char(value)) return fault(i, "reference to invalid character number");
            return j + 1;
        }
        const size_t end = name(j);
        if (end == npos) return npos;
        if (at(end) != ';') return unexpected(end);
        const std::string_view entity = text_.substr(j, end - j);
        if (entity != "lt" && entity != "gt" && entity != "amp" && entity != "apos" && entity != "quot")
            return fault(i, "undefined entity");
        return end + 1;
    }

    // "<!DOCTYPE" S Name (S ExternalID)? S? ("[" internal subset "]" S?)? ">"
    size_t doctype(size_t i) {
        doctype_seen_ = true;
        size_t j = i + 9;
        if (!is_xml_space(at(j))) return unexpected(j);
        j = name(skip_space(j));
        if (j == npos) return npos;
        size_t k = skip_space(j);
        if (k > j && (starts(k, "SYSTEM") || starts(k, "PUBLIC"))) {
            const bool has_public = p_[k] == 'P';
            k += 6;
            if (has_public) {
                if (!is_xml_space(at(k))) return unexpected(k);
                k = public_literal(skip_space(k));
                if (k == npos) return npos;
            }
            if (!is_xml_space(at(k))) return unexpected(k);
            k = literal(skip_space(k));
            if (k == npos) return npos;
            k = skip_space(k);
        }
        if (at(k) == '[') {
            k = internal_subset(k + 1);
            if (k == npos) return npos;
            k = skip_space(k + 1);
        }
        if (at(k) != '>') return unexpected(k);
        return k + 1;
    }

    // Past a quoted literal at `i`.
    size_t literal(size_t i) {
        const unsigned char quote = at(i);
        if (quote != '"' && quote != '\'') return unexpected(i);
        i = quote == '"' ? seek<'"', '"', '"'>(i + 1) : seek<'\'', '\'', '\''>(i + 1);
        if (i >= n_) return i == n_ ? fault(n_, kUnclosedToken) : npos;
        return i + 1;
    }

    size_t public_literal(size_t i) {
        const unsigned char quote = at(i);
        if (quote != '"' && quote != '\'') return unexpected(i);
        for (++i; i < n_ && p_[i] != quote; ++i)
            if (!is_pubid_char(p_[i])) return fault(i, kInvalidToken);
        return i < n_ ? i + 1 : fault(n_, kUnclosedToken);
    }

    // The internal subset from `i`: declarations, parameter-entity
    // references, comments, processing instructions and white space, up to
    // its "]" (whose offset is returned). A declaration's insides are only
    // crossed; no entity is ever expanded, so a document relying on one
    // would be read wrong, and declaring one is refused.
    size_t internal_subset(size_t i) {
        for (;;) {
            i = skip_space(i);
            const unsigned char c = at(i);
            if (c == ']') return i;
            if (c == '%') {
                const size_t end = name(i + 1);
                if (end == npos) return npos;
                if (at(end) != ';') return unexpected(end);
                i = end + 1;
                continue;
            }
            if (c != '<') return unexpected(i);
            if (starts(i, "<!--")) i = comment(i);
            else if (starts(i, "<?")) i = processing_instruction(i);
            else if (starts(i, "<!ENTITY")) return fault(i, "entity declarations are not allowed");
            else if (starts(i, "<!ELEMENT") || starts(i, "<!ATTLIST") || starts(i, "<!NOTATION")) i = declaration(i);
            else return fault(i, kInvalidToken);
            if (i == npos) return npos;
        }
    }

    // Past the ">" of the markup declaration at `i`, its quoted literals
    // crossed whole.
    size_t declaration(size_t i) {
        for (++i;;) {
            i = seek<'>', '"', '\''>(i);
            if (i >= n_) return i == n_ ? fault(n_, kUnclosedToken) : npos;
            if (p_[i] == '>') return i + 1;
            i = literal(i);
            if (i == npos) return npos;
        }
    }

    // A tag of more than sixteen attributes has its names checked by
    // sorting them, so it costs no more than its sort.
    bool check_names(size_t tag) {
        size_t first = first_end_;
        while (first > tag && (kNameClass[p_[first - 1]] & kNameByte)) --first;
        names_.emplace_back(text_.substr(first, first_end_ - first), first);
        std::stable_sort(names_.begin(), names_.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
        for (size_t a = 1; a < names_.size(); ++a)
            if (names_[a].first == names_[a - 1].first) return fault(names_[a].second, kDuplicateAttribute), false;
        return true;
    }

    std::string_view text_;
    const unsigned char* p_;
    size_t n_;
    MarkupFault fault_{};
    size_t depth_ = 0;
    bool root_seen_ = false;
    bool root_done_ = false;
    bool doctype_seen_ = false;
    size_t first_end_ = 0;  // the end of the tag's first attribute name
    std::vector<std::pair<std::string_view, size_t>> names_;
};

}  // namespace

MarkupFault first_markup_fault(std::string_view text) { return MarkupScan(text).run(); }

}  // namespace detail

}  // namespace zolto::log::commands::parser::xmltools
