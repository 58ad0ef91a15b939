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
#include <functional>
#include <limits>

#include "zolto/log/commands/settings/settings.hpp"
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

// UTF-16 and UTF-32 by their marks or the pattern of the first "<"; else
// the encoding the XML declaration names; else UTF-8.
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
    if (!b.starts_with("<?xml")) return {};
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
    if (SourceEncoding encoding = source_encoding({buf.get(), size}); !encoding.name.empty()) {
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
    if (size_t bad = detail::first_invalid_byte(bytes); bad != std::string_view::npos)
        fail_at(bytes, bad, "not well-formed (invalid token)");
    if (detail::MarkupFault fault = detail::first_markup_fault(bytes); fault.reason)
        fail_at(bytes, fault.offset, fault.reason);

    auto doc = std::make_unique<Document>();
    pugi::xml_parse_result res = doc->pugi_document().load_buffer_inplace_own(
        buf.release(), size, options.blank_texts ? kParseFlags : kLeanParseFlags, pugi::encoding_utf8);
    if (!res) {
        if (res.status == pugi::status_out_of_memory) {
            if (budget.exceeded || budget.shared_exceeded) over_memory(budget, what);
            throw std::bad_alloc();
        }
        fail(pugi_reason(res.status), static_cast<size_t>(res.offset), text_prefix);
    }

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

size_t first_invalid_byte(std::string_view bytes) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const size_t n = bytes.size();
    size_t i = 0;
    while (i < n) {
        // Eight plain printable ASCII bytes at a time: the common case.
        if (i + 8 <= n) {
            std::uint64_t w;
            std::memcpy(&w, p + i, 8);
            constexpr std::uint64_t high = 0x8080808080808080ULL;
            constexpr std::uint64_t spaces = 0x2020202020202020ULL;
            if ((w & high) == 0 && ((w - spaces) & ~w & high) == 0) {
                i += 8;
                continue;
            }
        }
        unsigned char c = p[i];
        if (c < 0x80) {
            if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') return i;
            ++i;
            continue;
        }
        size_t len;
        std::uint32_t cp;
        if (c >= 0xC2 && c <= 0xDF) len = 2, cp = c & 0x1F;
        else if (c >= 0xE0 && c <= 0xEF) len = 3, cp = c & 0x0F;
        else if (c >= 0xF0 && c <= 0xF4) len = 4, cp = c & 0x07;
        else return i;
        if (i + len > n) return i;
        for (size_t k = 1; k < len; ++k) {
            if ((p[i + k] & 0xC0) != 0x80) return i;
            cp = (cp << 6) | (p[i + k] & 0x3F);
        }
        // Overlong forms, surrogates and code points past U+10FFFF.
        if ((len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || (cp >= 0xD800 && cp <= 0xDFFF) ||
            cp > 0x10FFFF)
            return i;
        i += len;
    }
    return std::string_view::npos;
}

namespace {

constexpr bool is_xml_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

constexpr bool is_char(std::uint32_t v) {
    return v == 0x9 || v == 0xA || v == 0xD || (v >= 0x20 && v <= 0xD7FF) || (v >= 0xE000 && v <= 0xFFFD) ||
           (v >= 0x10000 && v <= 0x10FFFF);
}

constexpr bool is_reference_name_byte(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
           c == '_' || c == ':' || c >= 0x80;
}

constexpr const char* kInvalidToken = "not well-formed (invalid token)";

// Nonzero when one of the eight bytes of `w` is `b`.
constexpr std::uint64_t has_byte(std::uint64_t w, unsigned char b) {
    const std::uint64_t x = w ^ (0x0101010101010101ULL * b);
    return (x - 0x0101010101010101ULL) & ~x & 0x8080808080808080ULL;
}

// The offset of the first of the bytes a, b, c in p[i, n), or n: eight
// bytes at a time over the long runs of text and values that hold none.
size_t find_any(const char* p, size_t i, size_t n, unsigned char a, unsigned char b, unsigned char c) {
    for (; i + 8 <= n; i += 8) {
        std::uint64_t w;
        std::memcpy(&w, p + i, 8);
        if (has_byte(w, a) | has_byte(w, b) | has_byte(w, c)) break;
    }
    for (; i < n; ++i) {
        unsigned char x = static_cast<unsigned char>(p[i]);
        if (x == a || x == b || x == c) return i;
    }
    return n;
}

class MarkupScan {
public:
    explicit MarkupScan(std::string_view text) : text_(text), p_(text.data()), n_(text.size()) {}

    MarkupFault run() {
        size_t i = 0;
        while (i < n_ && !fault_.reason) {
            i = find_any(p_, i, n_, '<', '&', ']');
            if (i >= n_) break;
            if (p_[i] == '&') {
                i = reference(i);
            } else if (p_[i] == ']') {
                if (starts(i, "]]>")) return {i, kInvalidToken};
                ++i;
            } else {
                i = markup(i);
            }
        }
        return fault_;
    }

private:
    static constexpr size_t npos = std::string_view::npos;

    bool starts(size_t i, std::string_view s) const { return text_.substr(i).starts_with(s); }
    char at(size_t i) const { return i < n_ ? p_[i] : '\0'; }
    // Ends the scan; npos as the next offset stops every loop.
    size_t fault(size_t offset, const char* reason) {
        fault_ = {offset, reason};
        return npos;
    }
    size_t skip_space(size_t i) const {
        while (i < n_ && is_xml_space(p_[i])) ++i;
        return i;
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
                unsigned char c = static_cast<unsigned char>(at(j));
                std::uint32_t d;
                if (c >= '0' && c <= '9') d = c - '0';
                else if (hex && (c | 0x20) >= 'a' && (c | 0x20) <= 'f') d = (c | 0x20) - 'a' + 10;
                else break;
                value = std::min<std::uint32_t>(value * (hex ? 16 : 10) + d, 0x110000);
            }
            if (digits == 0 || at(j) != ';') return fault(i, kInvalidToken);
            if (!is_char(value)) return fault(i, "reference to invalid character number");
            return j + 1;
        }
        size_t end = j;
        while (end < n_ && is_reference_name_byte(static_cast<unsigned char>(p_[end]))) ++end;
        if (end == j || at(end) != ';') return fault(i, kInvalidToken);
        std::string_view name = text_.substr(j, end - j);
        if (name != "lt" && name != "gt" && name != "amp" && name != "apos" && name != "quot")
            return fault(i, "undefined entity");
        return end + 1;
    }

    // Markup at the "<" at `i`. What never ends is left to the parser,
    // which refuses it.
    size_t markup(size_t i) {
        const char next = at(i + 1);
        if (next == '/') {
            size_t end = text_.find('>', i);
            return end == npos ? n_ : end + 1;
        }
        if (next == '?') {
            size_t end = text_.find("?>", i + 2);
            return end == npos ? n_ : end + 2;
        }
        if (next != '!') return start_tag(i);
        if (starts(i, "<!--")) {
            size_t end = text_.find("--", i + 4);
            if (end == npos) return n_;
            if (at(end + 2) != '>') return fault(end, kInvalidToken);
            return end + 3;
        }
        if (starts(i, "<![CDATA[")) {
            size_t end = text_.find("]]>", i + 9);
            return end == npos ? n_ : end + 3;
        }
        if (starts(i, "<!DOCTYPE")) return doctype(i);
        return fault(i, kInvalidToken);
    }

    // No entity is ever expanded; a document relying on one would be read
    // wrong, so declaring one is refused.
    size_t doctype(size_t i) {
        int depth = 0;
        char quote = 0;
        for (size_t j = i + 9; j < n_; ++j) {
            char c = p_[j];
            if (quote) {
                if (c == quote) quote = 0;
            } else if (c == '"' || c == '\'') {
                quote = c;
            } else if (c == '[') {
                ++depth;
            } else if (c == ']') {
                --depth;
            } else if (c == '>' && depth <= 0) {
                return j + 1;
            } else if (depth > 0 && starts(j, "<!--")) {
                size_t end = text_.find("-->", j + 4);
                if (end == npos) return n_;
                j = end + 2;
            } else if (depth > 0 && starts(j, "<?")) {
                size_t end = text_.find("?>", j + 2);
                if (end == npos) return n_;
                j = end + 1;
            } else if (depth > 0 && starts(j, "<!ENTITY")) {
                return fault(j, "entity declarations are not allowed");
            }
        }
        return n_;
    }

    // A start tag: its attributes are "name = quoted value" apart from each
    // other by white space, each name once, each value without "<" and with
    // well-formed references.
    size_t start_tag(size_t i) {
        size_t j = i + 1;
        while (j < n_ && !is_xml_space(p_[j]) && p_[j] != '>' && p_[j] != '/') ++j;
        names_.clear();
        for (;;) {
            j = skip_space(j);
            if (j >= n_) return n_;
            if (p_[j] == '>') return check_names() ? j + 1 : npos;
            if (p_[j] == '/') return at(j + 1) == '>' ? (check_names() ? j + 2 : npos) : fault(j, kInvalidToken);
            if (!is_xml_space(p_[j - 1])) return fault(j, kInvalidToken);
            const size_t name_start = j;
            while (j < n_ && !is_xml_space(p_[j]) && p_[j] != '=' && p_[j] != '>' && p_[j] != '/' && p_[j] != '<')
                ++j;
            if (j == name_start) return fault(j, kInvalidToken);
            names_.emplace_back(text_.substr(name_start, j - name_start), name_start);
            j = skip_space(j);
            if (at(j) != '=') return fault(j, kInvalidToken);
            j = skip_space(j + 1);
            const char quote = at(j);
            if (quote != '"' && quote != '\'') return fault(j, kInvalidToken);
            for (++j;;) {
                j = find_any(p_, j, n_, static_cast<unsigned char>(quote), '<', '&');
                if (j >= n_) return n_;
                if (p_[j] == quote) break;
                if (p_[j] == '<') return fault(j, kInvalidToken);
                j = reference(j);
                if (j == npos) return npos;
            }
            ++j;
        }
    }

    // Each attribute name of the tag once; sorted when there are many, so a
    // tag of many attributes costs no more than its sort.
    bool check_names() {
        auto duplicate = [this](size_t offset) {
            fault(offset, "duplicate attribute");
            return false;
        };
        if (names_.size() <= 16) {
            for (size_t a = 1; a < names_.size(); ++a)
                for (size_t b = 0; b < a; ++b)
                    if (names_[a].first == names_[b].first) return duplicate(names_[a].second);
            return true;
        }
        std::stable_sort(names_.begin(), names_.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
        for (size_t a = 1; a < names_.size(); ++a)
            if (names_[a].first == names_[a - 1].first) return duplicate(names_[a].second);
        return true;
    }

    std::string_view text_;
    const char* p_;
    size_t n_;
    MarkupFault fault_{};
    std::vector<std::pair<std::string_view, size_t>> names_;
};

}  // namespace

MarkupFault first_markup_fault(std::string_view text) { return MarkupScan(text).run(); }

}  // namespace detail

}  // namespace zolto::log::commands::parser::xmltools
