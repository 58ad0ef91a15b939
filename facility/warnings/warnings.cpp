/*
 * Keeps one shared state behind one mutex: the filter list with its compiled module patterns, the
 * set of locations already shown, and the display hook. `warn` takes the action of the first
 * matching filter under the lock and, for "default", records the location. It then copies the hook
 * and calls it after the lock is released. Every new filter list passes through `State::adopt`,
 * which checks the entries and keeps the compiled patterns in step with the list. The state is
 * built on first use and never deleted, and fork handlers hold its lock across a fork.
 */
#include "facility/warnings/warnings.hpp"

#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <system_error>
#include <tuple>

#include "facility/process/fork.hpp"
#include "facility/process/process.hpp"
#include "facility/regex/regex.hpp"
#include "facility/text/text.hpp"

namespace facility::warnings {

const Category Warning("Warning", nullptr);
const Category UserWarning("UserWarning", &Warning);
const Category DeprecationWarning("DeprecationWarning", &Warning);

bool isOsError(const std::system_error& e) {
    return e.code().category() == std::generic_category() || e.code().category() == std::system_category();
}

bool Category::is(const Category& other) const {
    // Walks up the base chain to the root, whose base is null. For example,
    // DeprecationWarning.is(Warning) is true, but Warning.is(UserWarning) is false.
    for (const Category* c = this; c; c = c->base())
        if (c == &other) return true;
    return false;
}

namespace {

using Code = std::shared_ptr<const regex::Regex>;

// A module pattern, compiled to match whole module names.
Code compile(const std::string& pattern) {
    try {
        // `whole` makes the pattern match the entire module name. The match and depth limits cap
        // the matcher's work on a given name.
        return std::make_shared<const regex::Regex>(
            pattern, regex::Options{.whole = true, .match_limit = 100000, .depth_limit = 1000});
    } catch (const regex::PatternError& e) {
        // Turned into the std::invalid_argument that set_filters and filterwarnings declare,
        // keeping the offset and reason of the regex error.
        throw std::invalid_argument("invalid module pattern '" + pattern + "' at offset " +
                                    std::to_string(e.offset()) + ": " + e.reason());
    }
}

bool matches(const Code& code, const std::string& name) { return code->match(name).has_value(); }

bool knownAction(const std::string& action) {
    return action == "default" || action == "always" || action == "ignore";
}

struct State {
    std::mutex mutex;
    // These defaults are compiled only when state() first adopts them.
    std::vector<Filter> filters{{"default", &DeprecationWarning, "__main__"}, {"ignore", &DeprecationWarning, ""}};
    std::map<std::string, Code> compiled;   // every pattern of `filters`
    // The keys are message, category, file and line. Nothing here erases an entry, so each
    // location passes "default" once.
    std::set<std::tuple<std::string, const Category*, std::string, int>> shown;
    ShowWarning hook = default_showwarning;
    ShowWarning old_hook;

    // Compiles the patterns of `list` that are new (throws on a bad entry)
    // and keeps exactly those in use.
    void adopt(std::vector<Filter> list) {
        // Filled apart from `compiled` and assigned only after every entry has passed, so a throw
        // leaves both the list and the patterns unchanged.
        std::map<std::string, Code> next;
        for (const auto& f : list) {
            if (!knownAction(f.action)) throw std::invalid_argument("invalid warnings action: '" + f.action + "'");
            if (!f.category) throw std::invalid_argument("warnings filter without a category");
            // An empty module matches every name and needs no pattern, and a repeated pattern is
            // compiled only once.
            if (f.module.empty() || next.count(f.module)) continue;
            auto it = compiled.find(f.module);
            // Code already compiled for the old list is reused; patterns that drop out of the list
            // are released with the old map.
            next.emplace(f.module, it != compiled.end() ? it->second : compile(f.module));
        }
        filters = std::move(list);
        compiled = std::move(next);
    }
};

State& state() {
    // A function-local static, so it is initialised once even when several threads arrive
    // together; it is never deleted, so it stays valid through static destruction.
    static State* s = [] {
        auto* st = new State;
        // Compiles the "__main__" pattern of the defaults; warn relies on `compiled` holding every
        // non-empty pattern.
        st->adopt(st->filters);
        return st;
    }();
    return *s;
}

// A child must not inherit the facility's lock from another thread.
const bool fork_lock_registered = [] {
    // Locked before a fork and unlocked after it in both parent and child, so the child's copy of
    // the mutex is never left held.
    process::register_fork_locks([] { state().mutex.lock(); }, [] { state().mutex.unlock(); },
                                 [] { state().mutex.unlock(); });
    return true;
}();

}  // namespace

std::vector<Filter> filters() {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    return s.filters;
}

void set_filters(std::vector<Filter> list) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    s.adopt(std::move(list));
}

void filterwarnings(const std::string& action, const Category& category, const std::string& module) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    Filter f{action, &category, module};
    std::vector<Filter> list{f};
    // Dropping the equal filter keeps the list free of repeats: calling filterwarnings("ignore")
    // twice leaves one entry, at the front.
    for (const auto& old : s.filters)
        if (!(old == f)) list.push_back(old);
    s.adopt(std::move(list));
}

ShowWarning showwarning() {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    return s.hook;
}

void set_showwarning(ShowWarning hook) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    s.hook = std::move(hook);
}

ShowWarning _oldshowwarning() {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    return s.old_hook;
}

void set_oldshowwarning(ShowWarning hook) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    s.old_hook = std::move(hook);
}

std::string formatwarning(const std::string& message, const Category& category, const std::string& filename,
                          int lineno, const std::optional<std::string>& line) {
    return filename + ":" + std::to_string(lineno) + ": " + category.name() + ": " + message + "\n" +
           sourceLineText(filename, lineno, line);
}

std::string sourceLineText(const std::string& filename, int lineno, const std::optional<std::string>& line) {
    // A line passed in is used as given; otherwise it is read from the file, which yields empty
    // text when unreadable.
    std::string source = line ? *line : getline(filename, lineno);
    if (source.empty()) return {};
    // Tested before trimming: a line of blanks still gives "  \n".
    std::string text = "  ";
    text += text::strip(source);
    text += "\n";
    return text;
}

void default_showwarning(const std::string& message, const Category& category, const std::string& filename,
                         int lineno, process::StreamPtr file, std::optional<std::string> line) {
    // A null stream means the hook's default, the standard error stream.
    if (!file) file = process::standard_error();
    try {
        file->write(formatwarning(message, category, filename, lineno, line));
    } catch (const std::system_error& e) {
        // A closed or broken error stream loses the warning, not the caller.
        if (!isOsError(e)) throw;
    }
}

void warn(const std::string& message, const Category& category, const std::string& module,
          const std::string& filename, int lineno) {
    auto& s = state();
    ShowWarning hook;
    {
        std::lock_guard lock(s.mutex);
        std::string action = "default";
        for (const auto& f : s.filters) {
            if (!category.is(*f.category)) continue;
            // Never misses: adopt compiled every non-empty pattern in the list.
            if (!f.module.empty() && !matches(s.compiled.at(f.module), module)) continue;
            action = f.action;
            break;
        }
        if (action == "ignore") return;
        // emplace returns false for a location already recorded, so "default" shows it once;
        // "always" bypasses the set.
        if (action == "default" && !s.shown.emplace(message, &category, filename, lineno).second) return;
        // Copied so the hook runs after the lock is released; it may then warn again or replace
        // itself.
        hook = s.hook;
    }
    // An empty hook shows nothing, but the location is still recorded.
    if (hook) hook(message, category, filename, lineno, nullptr, std::nullopt);
}

std::string getline(const std::string& filename, int lineno) {
    // Line numbers start at 1; a zero line or no file name gives no source line in formatwarning.
    if (lineno < 1 || filename.empty()) return {};
    std::ifstream in(filename, std::ios::binary);
    if (!in) return {};
    std::string line;
    for (int i = 0; i < lineno; ++i)
        if (!std::getline(in, line)) return {};
    // Binary mode keeps the CR of a CRLF file, so it is removed here and both line ends give the
    // same text.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line + "\n";
}

}  // namespace facility::warnings
