// The XML toolkit shared by the XML results parsers: a checked loader, an
// element view with namespace resolution, child-step path queries and the
// strict number reading the parsers apply to element texts.
//
// Loading (load_file, load_string) checks what a conforming XML 1.0 reader
// checks before any record is built. A document in another encoding than
// UTF-8 (UTF-16 or UTF-32 by their marks, or any encoding the XML
// declaration names that the platform's converter knows) is converted to
// UTF-8 first. The text must then be valid UTF-8 without the control
// characters XML forbids; every reference is one of the five predefined
// entities or a character reference to a character XML allows; attribute
// values hold no "<", a tag names each attribute once; and there is one
// document element with nothing but white space, comments and processing
// instructions around it. A failure is a ParseError naming the line and
// column (in the UTF-8 text). No DTD is read and no entity is ever
// expanded; a DOCTYPE that declares entities is refused. Documents over
// settings::MAX_XML_SIZE bytes are refused before they are read. A load
// runs under the thread's parse memory charge (viewcore/parsememory.hpp;
// one is made for the load when the caller runs none): a load that would
// pass the shared parse memory bound (file, converted text and tree
// together) stops with a ValueError saying so.
//
// Texts keep white space: an element's text is all character data (CDATA
// included) before its first child element, blanks and all.
//
// Namespaces are resolved here (pugixml keeps qualified names): an
// element's tag is "{uri}local" for a namespaced element, "local" for one in
// no namespace. An element whose prefix is bound nowhere is in no
// namespace and its local name is its whole qualified name.
//
// Threading: a Document is built on one thread (typically a worker of the
// shared pool) and then read by one thread at a time; elements are views
// that live as long as their document. Path objects are immutable and may
// be shared.
#pragma once

#include <cstdint>
#include <filesystem>
#include <iterator>
#include <memory>
#include <optional>
#include <pugixml.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zolto/log/commands/viewcore/errors.hpp"

namespace zolto::log::commands::parser::xmltools {

using viewcore::ValueError;

// The reader's error for input that is not one well-formed document.
// Message "<reason>: line L, column C" (line from 1, column from 0, bytes).
class ParseError : public ValueError {
public:
    ParseError(const std::string& reason, std::int64_t line, std::int64_t column);
    std::int64_t line() const { return line_; }
    std::int64_t column() const { return column_; }

private:
    std::int64_t line_;
    std::int64_t column_;
};

class Element;

// Element children of an element, in document order.
class Children {
public:
    class iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = Element;
        using difference_type = std::ptrdiff_t;
        using pointer = void;
        using reference = Element;

        iterator() = default;
        explicit iterator(pugi::xml_node n) : node_(n) {}
        Element operator*() const;
        iterator& operator++();
        iterator operator++(int) {
            iterator old = *this;
            ++*this;
            return old;
        }
        bool operator==(const iterator& o) const { return node_ == o.node_; }

    private:
        pugi::xml_node node_;
    };

    explicit Children(pugi::xml_node parent) : parent_(parent) {}
    iterator begin() const;
    iterator end() const { return iterator(); }

private:
    pugi::xml_node parent_;
};

// A view of one element; a default-made Element is null (false).
class Element {
public:
    Element() = default;
    explicit Element(pugi::xml_node node) : node_(node) {}

    explicit operator bool() const { return static_cast<bool>(node_); }
    bool operator==(const Element& o) const { return node_ == o.node_; }

    // "{uri}local", or "local" in no namespace.
    std::string tag() const;
    std::string_view local_name() const;
    // The namespace URI, empty for none.
    std::string_view namespace_uri() const;
    // In namespace `uri` ("" for none) with local name `local`.
    bool is(std::string_view uri, std::string_view local) const;

    // Character data before the first child element; none when there is
    // none at all (an empty text counts as none).
    std::optional<std::string> text() const;

    // An attribute's value by its qualified name; none when absent.
    std::optional<std::string_view> attribute(std::string_view name) const;
    // The same, `fallback` when absent.
    std::string_view attribute_or(std::string_view name, std::string_view fallback) const;
    // The same; KeyError naming the attribute when absent.
    std::string_view attribute_at(std::string_view name) const;

    Children children() const { return Children(node_); }
    Element parent() const;

    pugi::xml_node node() const { return node_; }

private:
    pugi::xml_node node_;
};

// A loaded document; owns the tree every Element of it points into.
class Document {
public:
    Document() = default;
    Document(const Document&) = delete;
    Document& operator=(const Document&) = delete;

    // The one document element.
    Element root() const { return Element(doc_.document_element()); }
    pugi::xml_document& pugi_document() { return doc_; }

private:
    pugi::xml_document doc_;
};

// How a document is held. With `blank_texts` off, character data that is
// all white space is dropped, unless it is an element's whole content (an
// element holding only blanks keeps them as its text), and an element's
// leading text is kept in the element itself: a tree about a third
// smaller and faster to build, for large files whose layout blanks carry
// nothing.
struct LoadOptions {
    bool blank_texts = true;
    // Bytes this load may take on its own; below zero none (the shared
    // parse memory bound still holds).
    std::int64_t max_memory = -1;
};

// Reads and checks the file. A missing or unreadable file throws
// FileNotFoundError or FileError; a file over `max_size` bytes, or a load
// over the memory limit, ValueError; anything not well-formed ParseError.
// The memory of a load is counted on the calling thread, which runs the
// load from start to end.
std::unique_ptr<Document> load_file(const std::filesystem::path& path, std::int64_t max_size = -1,
                                    LoadOptions options = {});
// The same for a document held in memory.
std::unique_ptr<Document> load_string(std::string_view text, std::int64_t max_size = -1,
                                      LoadOptions options = {});

// Prefix to namespace URI; the prefix "" names the default namespace for
// unprefixed steps (without it they mean "in no namespace").
using PrefixMap = std::vector<std::pair<std::string, std::string>>;

// A chain of child steps, "./x:testsuite/x:initinfo/x:name": every step is
// "prefix:local", "{uri}local" or "local". Applied to an element, it
// selects in document order every element reached by going, step by step,
// to a child in the step's namespace with the step's local name. Applied to
// a document it starts at the document element. A path of no steps (".")
// selects the starting element itself.
class Path {
public:
    // Throws ValueError for an empty step, an unsupported step ("..", "*",
    // "//") or a prefix missing from `ns`.
    explicit Path(std::string_view expression, const PrefixMap& ns = {});

    std::vector<Element> find_all(Element from) const;
    std::vector<Element> find_all(const Document& doc) const { return find_all(doc.root()); }
    // The first match in document order; null when there is none.
    Element find(Element from) const;
    Element find(const Document& doc) const { return find(doc.root()); }

    struct Step {
        std::string uri;
        std::string local;
    };
    const std::vector<Step>& steps() const { return steps_; }

private:
    template <class F>
    bool walk(Element at, size_t depth, F& found) const;

    std::vector<Step> steps_;
};

// Strict numbers from element texts: blanks (ASCII white space) around the
// numeral are ignored. No text at all (none) throws TypeError; a text that
// is not a numeral of the kind throws ValueError.
//   integer: optional sign, decimal digits ("+5", " -12 "); "3.0" is no integer.
//   real:    optional sign, digits with an optional fraction and exponent
//            ("60", "66.67", ".5", "1e3"); "nan" and "inf" are no numerals.
std::int64_t int_from_text(std::string_view text);
std::int64_t int_from_text(const std::optional<std::string>& text);
double real_from_text(std::string_view text);
double real_from_text(const std::optional<std::string>& text);

namespace detail {
// Byte offset of the first byte that breaks UTF-8 or is a control
// character XML forbids (all C0 but TAB, LF, CR); npos when there is none.
size_t first_invalid_byte(std::string_view bytes);

// The first fault of UTF-8 text that a conforming reader refuses and the
// parser lets through: a reference that is no predefined entity or names a
// character XML forbids, a bare "&", "<" in an attribute value, an
// attribute named twice or not apart from the one before, "]]>" in
// character data, "--" inside a comment, an entity declaration. `reason`
// is null when there is none. Markup that never ends is left to the
// parser.
struct MarkupFault {
    size_t offset = 0;
    const char* reason = nullptr;
};
MarkupFault first_markup_fault(std::string_view text);
}  // namespace detail

}  // namespace zolto::log::commands::parser::xmltools
