#include "zolto/log/commands/parser/xmltools/xmltools.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <functional>

#include "zolto/log/commands/settings/settings.hpp"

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
// per element with text).
constexpr unsigned kLeanParseFlags =
    pugi::parse_default | pugi::parse_embed_pcdata | pugi::parse_fragment | pugi::parse_doctype;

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

bool starts_with_bytes(std::string_view b, std::initializer_list<unsigned char> prefix) {
    if (b.size() < prefix.size()) return false;
    size_t i = 0;
    for (unsigned char c : prefix)
        if (static_cast<unsigned char>(b[i++]) != c) return false;
    return true;
}

// Whether pugixml will convert the buffer from another encoding (UTF-16 or
// UTF-32 by their marks or their "<" pattern, ISO-8859-1 by the
// declaration); everything else is read as UTF-8 and must be valid UTF-8.
bool converted_encoding(std::string_view b) {
    for (auto p : {std::initializer_list<unsigned char>{0x00, 0x00, 0xFE, 0xFF}, {0xFF, 0xFE, 0x00, 0x00},
                   {0x00, 0x00, 0x00, 0x3C}, {0x3C, 0x00, 0x00, 0x00}, {0xFE, 0xFF}, {0xFF, 0xFE}, {0x00, 0x3C},
                   {0x3C, 0x00}})
        if (starts_with_bytes(b, p)) return true;
    if (!b.starts_with("<?xml")) return false;
    std::string_view decl = b.substr(0, b.find("?>"));
    size_t at = decl.find("encoding");
    if (at == std::string_view::npos) return false;
    std::string_view rest = decl.substr(at + 8);
    rest = trim(rest);
    if (rest.empty() || rest.front() != '=') return false;
    rest = trim(rest.substr(1));
    if (rest.empty() || (rest.front() != '"' && rest.front() != '\'')) return false;
    char quote = rest.front();
    rest.remove_prefix(1);
    std::string name = lower_ascii(rest.substr(0, rest.find(quote)));
    return name == "iso-8859-1" || name == "latin1";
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

// The original bytes up to an offset, for error locations: the parse works
// in place, so the buffer itself no longer holds them.
using OriginalPrefix = std::function<std::string(size_t)>;

[[noreturn]] void fail(const std::string& reason, size_t offset, const OriginalPrefix& original) {
    std::string prefix = original(offset);
    auto [line, column] = location(prefix, offset);
    throw ParseError(reason, line, column);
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

// Parses `buf` (allocated with pugixml's allocator; the document takes it)
// and applies the checks of a conforming reader.
std::unique_ptr<Document> parse_checked(char* buf, size_t size, const OriginalPrefix& original,
                                        LoadOptions options) {
    std::string_view bytes(buf, size);
    bool utf8 = !converted_encoding(bytes);
    if (utf8) {
        if (size_t bad = detail::first_invalid_byte(bytes); bad != std::string_view::npos) {
            pugi::get_memory_deallocation_function()(buf);
            fail("not well-formed (invalid token)", bad, original);
        }
    }
    auto doc = std::make_unique<Document>();
    pugi::xml_parse_result res = doc->pugi_document().load_buffer_inplace_own(
        buf, size, options.blank_texts ? kParseFlags : kLeanParseFlags, utf8 ? pugi::encoding_utf8 : pugi::encoding_auto);
    if (!res) fail(pugi_reason(res.status), static_cast<size_t>(res.offset), original);

    bool seen_root = false;
    for (pugi::xml_node n : doc->pugi_document().children()) {
        // An element's offset is that of its name, after the "<".
        std::ptrdiff_t offset = n.offset_debug() - (n.type() == pugi::node_element ? 1 : 0);
        size_t at = static_cast<size_t>(std::max<std::ptrdiff_t>(offset, 0));
        switch (n.type()) {
            case pugi::node_element:
                if (seen_root) fail("junk after document element", at, original);
                seen_root = true;
                break;
            case pugi::node_pcdata:
            case pugi::node_cdata:
                if (n.type() == pugi::node_cdata || !all_xml_space(n.value()))
                    fail(seen_root ? "junk after document element" : "syntax error", at, original);
                break;
            case pugi::node_doctype:
                // Entities are never expanded; a document relying on them
                // would be read wrong, so it is refused.
                if (std::string_view(n.value()).find("<!ENTITY") != std::string_view::npos)
                    fail("entity declarations are not allowed", at, original);
                break;
            default: break;
        }
    }
    if (!seen_root) fail("no element found", size, original);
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

    // Read to the end rather than trusting the size: the file may grow, or
    // be no regular file at all.
    size_t capacity = static_cast<size_t>(st.st_size) + 1;
    size_t size = 0;
    char* buf = static_cast<char*>(pugi::get_memory_allocation_function()(capacity));
    if (!buf) throw std::bad_alloc();
    for (;;) {
        if (size == capacity) {
            if (static_cast<std::int64_t>(size) >= limit) {
                pugi::get_memory_deallocation_function()(buf);
                too_large(static_cast<std::int64_t>(size) + 1, limit, name);
            }
            size_t grown = std::min<size_t>(capacity * 2, static_cast<size_t>(limit) + 1);
            char* bigger = static_cast<char*>(pugi::get_memory_allocation_function()(grown));
            if (!bigger) {
                pugi::get_memory_deallocation_function()(buf);
                throw std::bad_alloc();
            }
            std::memcpy(bigger, buf, size);
            pugi::get_memory_deallocation_function()(buf);
            buf = bigger;
            capacity = grown;
        }
        size_t n = std::fread(buf + size, 1, capacity - size, f.get());
        size += n;
        if (n == 0) break;
    }
    if (std::ferror(f.get())) {
        int err = errno ? errno : EIO;
        pugi::get_memory_deallocation_function()(buf);
        throw_file_error(err, name);
    }
    if (static_cast<std::int64_t>(size) > limit) {
        pugi::get_memory_deallocation_function()(buf);
        too_large(static_cast<std::int64_t>(size), limit, name);
    }
    auto original = [&name](size_t n) {
        std::string out(n, '\0');
        std::unique_ptr<FILE, int (*)(FILE*)> again(std::fopen(name.c_str(), "rb"), &std::fclose);
        if (!again) return std::string();
        out.resize(std::fread(out.data(), 1, n, again.get()));
        return out;
    };
    return parse_checked(buf, size, original, options);
}

std::unique_ptr<Document> load_string(std::string_view text, std::int64_t max_size, LoadOptions options) {
    const std::int64_t limit = effective_limit(max_size);
    if (static_cast<std::int64_t>(text.size()) > limit)
        too_large(static_cast<std::int64_t>(text.size()), limit, "the document");
    char* buf = static_cast<char*>(pugi::get_memory_allocation_function()(text.size() + 1));
    if (!buf) throw std::bad_alloc();
    std::memcpy(buf, text.data(), text.size());
    auto original = [text](size_t n) { return std::string(text.substr(0, n)); };
    return parse_checked(buf, text.size(), original, options);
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

}  // namespace detail

}  // namespace zolto::log::commands::parser::xmltools
