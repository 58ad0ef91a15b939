// The warnings facility: code reports a warning with `warn`; the filters
// decide whether it is shown, and the display hook `showwarning` shows it
// (by default on the standard error stream). Callers may read and replace
// the filter list and the hook; the logging half replaces the hook to turn
// warnings into log records.
//
// Filters are tried in list order; the first whose category and module
// pattern match decides. Actions: "default" shows a warning once per
// location (message, category, file and line), "always" every time,
// "ignore" never. Without a matching filter a warning is shown as
// "default" does. The list starts as a user expects: deprecation warnings
// shown (once per location) for the main script ("__main__") and ignored
// elsewhere.
//
// Threading: every call is thread-safe. The hook runs in the thread that
// warned, outside the facility's lock, so it may warn or log itself.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "facility/process/stream.hpp"

namespace facility::warnings {

// A warning category; categories form a tree under `Warning`, and a filter
// for a category also matches the categories below it. Compared by identity.
class Category {
public:
    Category(std::string name, const Category* base) : name_(std::move(name)), base_(base) {}
    Category(const Category&) = delete;
    Category& operator=(const Category&) = delete;
    const std::string& name() const { return name_; }
    const Category* base() const { return base_; }
    // Whether this category is `other` or lies below it.
    bool is(const Category& other) const;

private:
    std::string name_;
    const Category* base_;
};

extern const Category Warning;
extern const Category UserWarning;
extern const Category DeprecationWarning;

struct Filter {
    std::string action;           // "default", "always" or "ignore"
    const Category* category;     // matches this category and those below it
    std::string module;           // pattern the whole module name must match; empty matches all
    bool operator==(const Filter&) const = default;
};

// The filter list, in the order it is tried.
std::vector<Filter> filters();
// Replaces the list; throws std::invalid_argument (list unchanged) when an
// entry has an unknown action, no category or an invalid pattern.
void set_filters(std::vector<Filter> list);
// Puts a filter first (an equal filter already present is removed first).
// Throws std::invalid_argument for an unknown action or an invalid pattern.
void filterwarnings(const std::string& action, const Category& category = Warning, const std::string& module = "");

// The display hook's arguments: message, category, file name, line number,
// the stream to show it on (null: the hook's default) and the source line
// (absent when the facility does not have it).
using ShowWarning = std::function<void(const std::string& message, const Category& category,
                                       const std::string& filename, int lineno, process::StreamPtr file,
                                       std::optional<std::string> line)>;

// The hook the facility calls for each warning it shows; setting it makes
// the facility call the new one from then on.
ShowWarning showwarning();
void set_showwarning(ShowWarning hook);
// A slot that keeps a hook for whoever wants it back; the facility never reads it.
ShowWarning _oldshowwarning();
void set_oldshowwarning(ShowWarning hook);

// The default hook: `formatwarning` on `file`, else on the standard error stream.
void default_showwarning(const std::string& message, const Category& category, const std::string& filename,
                         int lineno, process::StreamPtr file, std::optional<std::string> line);
// "file:line: Category: message\n" and, when the line (looked up when absent)
// is not blank, "  line\n".
std::string formatwarning(const std::string& message, const Category& category, const std::string& filename,
                          int lineno, const std::optional<std::string>& line = std::nullopt);

// The source-line piece of a warning's text: two blanks, the line without
// its surrounding white space and a line feed when the line (looked up by
// file and line number when absent) is non-empty, else empty text.
std::string sourceLineText(const std::string& filename, int lineno, const std::optional<std::string>& line);

// Reports a warning raised in module `module` at `filename`:`lineno`.
void warn(const std::string& message, const Category& category = UserWarning, const std::string& module = "__main__",
          const std::string& filename = "", int lineno = 0);

// Whether an error is one the operating system reported (errno-like).
bool isOsError(const std::system_error& e);

// The text of line `lineno` (from 1) of file `filename`, with its line end,
// or empty text when the file or the line cannot be read.
std::string getline(const std::string& filename, int lineno);

}  // namespace facility::warnings
