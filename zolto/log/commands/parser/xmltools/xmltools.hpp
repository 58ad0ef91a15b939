// The XML toolkit shared by the XML results parsers: a checked loader, an
// element view with namespace resolution, child-step path queries and the
// strict number reading the parsers apply to element texts.
//
// Loading (load_file, load_string) checks what a conforming XML 1.0 reader
// checks before any record is built. A document in another encoding than
// UTF-8 (UTF-16 or UTF-32 by their marks, or any encoding the XML
// declaration names that the platform's converter knows) is converted to
// UTF-8 first (a declaration naming another encoding than the mark shows
// is refused). The text must then be valid UTF-8 of characters XML allows;
// an XML declaration stands only at the start and follows its grammar;
// names follow XML's Name production; every reference is one of the five
// predefined entities or a character reference to a character XML allows;
// attribute values hold no "<", a tag names each attribute once; and there
// is one document element with nothing but white space, comments,
// processing instructions and (before it) one DOCTYPE around it; the
// DOCTYPE's internal subset holds only element, attribute-list and
// notation declarations by XML's grammar (default values checked as
// attribute values are), parameter-entity references between them,
// comments and processing instructions. A failure is a
// ParseError naming the line and column (in the UTF-8 text). No DTD is
// read and no entity is ever expanded; a DOCTYPE that declares entities is
// refused. Documents over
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
// namespace and its local name is its whole qualified name. The loader
// binds every element to the declarations in force over it in one walk of
// the tree, so resolving a name costs the same however many attributes or
// declarations its ancestors carry.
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
class Document;

namespace detail {
// The declarations in force over a run of elements (see Document).
struct NamespaceScope;
struct NamespaceTable;
}  // namespace detail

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
        iterator(pugi::xml_node n, const detail::NamespaceScope* scope) : node_(n), scope_(scope) {}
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
        // The parent's scope.
        const detail::NamespaceScope* scope_ = nullptr;
    };

    Children(pugi::xml_node parent, const detail::NamespaceScope* scope) : parent_(parent), scope_(scope) {}
    iterator begin() const;
    iterator end() const { return iterator(); }

private:
    pugi::xml_node parent_;
    const detail::NamespaceScope* scope_;
};

// A view of one element; a default-made Element is null (false). Elements
// are reached from their Document (root, children, parent, paths), which
// hands each the namespace declarations in force over it.
class Element {
public:
    Element() = default;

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

    Children children() const { return Children(node_, scope_); }
    Element parent() const;

    pugi::xml_node node() const { return node_; }

private:
    friend class Children;
    friend class Document;
    Element(pugi::xml_node node, const detail::NamespaceScope* scope) : node_(node), scope_(scope) {}

    pugi::xml_node node_;
    // Null in a document without namespace declarations.
    const detail::NamespaceScope* scope_ = nullptr;
};

// A loaded document; owns the tree every Element of it points into.
class Document {
public:
    Document();
    ~Document();
    Document(const Document&) = delete;
    Document& operator=(const Document&) = delete;

    // The one document element.
    Element root() const;
    pugi::xml_document& pugi_document() { return doc_; }
    // Binds every element to the namespace declarations in force over it,
    // in one walk of the tree (each attribute read twice at most); the
    // loader calls it once the tree is built, when the text declares any
    // namespace. Without it every element is in no namespace.
    void index_namespaces();

private:
    pugi::xml_document doc_;
    std::unique_ptr<detail::NamespaceTable> namespaces_;
};

// How a document is held. With `blank_texts` off, blanks that fill the
// whole space between two tags are layout and dropped, unless they are an
// element's whole content (an element holding only blanks keeps them as
// its text); blanks beside a comment, processing instruction or CDATA
// section are character data and kept, so every text but layout reads as
// with blank texts on. An element's leading text is kept in the element
// itself: a tree about a third smaller and faster to build, for large
// files whose layout blanks carry nothing.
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
// The first fault of UTF-8 text that a conforming XML 1.0 reader refuses,
// found in one pass before the parser runs: bytes that are no UTF-8 of a
// character XML allows; an XML declaration out of place or out of its
// grammar; names outside XML's Name production; a processing instruction
// named "xml" in any case; a DOCTYPE out of place, without a name, with a
// malformed external identifier, an internal subset holding anything but
// element, attribute-list and notation declarations that follow their
// productions, parameter-entity references between them, comments,
// processing instructions and blanks, or declaring an entity; a
// reference (in a default value too) that is no predefined entity or
// names a character XML forbids, a bare "&", "<" in an attribute value
// or default value, an attribute named twice, "]]>" in character data,
// "--" inside a comment; anything but blanks, comments and processing
// instructions around the one document element. What the parser checks itself (end tags matching their start
// tags, elements left open at the end, the ASCII grammar of a tag) is left
// to it. `reason` is null when there is none.
struct MarkupFault {
    size_t offset = 0;
    const char* reason = nullptr;
    // The encoding the XML declaration names (a view of the text), empty
    // when it names none, and where it stands.
    std::string_view declared_encoding;
    size_t declared_encoding_offset = 0;
    // Inside the document element, the offset of each blank (in order)
    // that stands right before or right after a comment, processing
    // instruction or CDATA section: the lean load writes each as a
    // character reference, since pugixml would drop the blank run around
    // it as layout. None in most documents.
    std::vector<size_t> blanks_beside_markup;
};
MarkupFault first_markup_fault(std::string_view text);

// Attributes this thread has read to bind elements to their namespaces,
// so tests can tell that binding stays linear in the document's size.
std::uint64_t namespace_attribute_reads();
}  // namespace detail

}  // namespace zolto::log::commands::parser::xmltools
