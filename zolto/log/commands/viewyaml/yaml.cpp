/*
 * Turns YAML text or a file into a Value tree. The libyaml event stream is fed to a Builder that
 * keeps a stack of open collections. Plain scalars are typed by hand-written matchers for null,
 * bool, int (binary, octal, hex, base 60), float and timestamp words. Explicit tags pick a
 * constructor or are refused. Anchors are stored as finished values and copied on each alias; the
 * copies count against a node limit and a depth limit, so alias expansion cannot grow without
 * bound. Merge keys ("<<") are gathered per mapping and folded in when it closes.
 */
#include "zolto/log/commands/viewyaml/yaml.hpp"

#include <yaml.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "zolto/log/commands/viewcore/errors.hpp"
#include "zolto/log/commands/viewcore/json.hpp"

namespace zolto::log::commands::viewyaml {

using viewcore::Date;
using viewcore::DateTime;
using viewcore::Kind;
using viewcore::List;
using viewcore::Map;
using viewcore::Value;
using viewcore::ValueError;
using viewcore::text_form;
using viewcore::throw_file_error;

namespace {

// Tags under this prefix name the core types handled in on_scalar; any other non-"!" tag is
// refused.
constexpr std::string_view kTagPrefix = "tag:yaml.org,2002:";

// ASCII only, without locale, unlike the <cctype> tests.
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_oct(char c) { return c >= '0' && c <= '7'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// ---------------------------------------------------------------- grammars

// A run of characters from `ok` (and '_') starting at s[i], at least one.
template <class Pred>
bool run_of(std::string_view s, size_t& i, Pred ok) {
    // Underscores count as part of the run, but a run made only of them still counts; the callers
    // check the first character themselves.
    size_t start = i;
    while (i < s.size() && (ok(s[i]) || s[i] == '_')) ++i;
    return i > start;
}

// Returns the count of sign characters to skip, 0 or 1.
size_t skip_sign(std::string_view s) { return !s.empty() && (s[0] == '-' || s[0] == '+') ? 1 : 0; }

// (":" [0-5]? [0-9])+ from s[i]; true when at least one group was read.
bool base60_groups(std::string_view s, size_t& i) {
    // Each group is ':' and then two digits whose first is 0-5, or else one digit. For ":75", the
    // two-digit test fails on '7', so a one-digit group ":7" is read and the '5' is left for the
    // caller, which then sees an unfinished text.
    bool any = false;
    while (i < s.size() && s[i] == ':') {
        size_t j = i + 1;
        if (j + 1 < s.size() && s[j] >= '0' && s[j] <= '5' && is_digit(s[j + 1]))
            j += 2;
        else if (j < s.size() && is_digit(s[j]))
            j += 1;
        else
            return false;
        i = j;
        any = true;
    }
    return any;
}

// Recognises only the shape of an integer; make_int does the conversion and may still reject it.
bool matches_int(std::string_view s) {
    size_t i = skip_sign(s);
    std::string_view r = s.substr(i);
    if (r.empty() || !is_digit(r[0])) return false;
    auto whole = [&](size_t from, auto pred) {
        size_t k = from;
        return run_of(r, k, pred) && k == r.size();
    };
    // Any multi-character text starting with '0' is octal unless it is 0b, 0x or 0o, so "09" does
    // not match as an integer.
    if (r.size() > 1 && r[0] == '0') {
        if (r[1] == 'b') return whole(2, [](char c) { return c == '0' || c == '1'; });
        if (r[1] == 'x') return whole(2, is_hex);
        if (r[1] == 'o') return whole(2, is_oct);
        return whole(1, is_oct);
    }
    // A lone "0" is decimal zero, whereas "00" took the octal branch above.
    if (r == "0") return true;
    // [1-9][0-9_]* optionally followed by base-60 groups.
    size_t k = 1;
    while (k < r.size() && (is_digit(r[k]) || r[k] == '_')) ++k;
    if (k == r.size()) return true;
    // E.g. "1:30": the run stops at ':', one group ":30" follows and the text ends, so it matches.
    return base60_groups(r, k) && k == r.size();
}

// The float shapes: .inf, unsigned .nan, ".5", "1.5" with an optional signed exponent, and base-60
// "1:30.5". A leading digit with no '.' is never a float, so integers fall through to matches_int.
bool matches_float(std::string_view s) {
    size_t i = skip_sign(s);
    std::string_view r = s.substr(i);
    if (r.empty()) return false;
    if (r == ".inf" || r == ".Inf" || r == ".INF") return true;
    // NaN takes no sign, while infinity may.
    if (i == 0 && (r == ".nan" || r == ".NaN" || r == ".NAN")) return true;
    size_t k = 0;
    // The exponent sign is required: "1.0e+3" matches, "1.0e3" does not.
    auto exponent = [&] {
        if (k < r.size() && (r[k] == 'e' || r[k] == 'E')) {
            ++k;
            if (k >= r.size() || (r[k] != '-' && r[k] != '+')) return false;
            ++k;
            size_t start = k;
            while (k < r.size() && is_digit(r[k])) ++k;
            if (k == start) return false;
        }
        return k == r.size();
    };
    if (r[0] == '.') {
        // No sign on this form.
        if (i != 0 || r.size() < 2 || !is_digit(r[1])) return false;
        k = 1;
        while (k < r.size() && (is_digit(r[k]) || r[k] == '_')) ++k;
        return exponent();
    }
    if (!is_digit(r[0])) return false;
    k = 1;
    while (k < r.size() && (is_digit(r[k]) || r[k] == '_')) ++k;
    // A base-60 float needs a '.' after its groups and takes no exponent, e.g. "190:20:30.15".
    if (k < r.size() && r[k] == ':') {
        if (!base60_groups(r, k) || k >= r.size() || r[k] != '.') return false;
        ++k;
        while (k < r.size() && (is_digit(r[k]) || r[k] == '_')) ++k;
        return k == r.size();
    }
    // A float needs a '.', so "1e+3" with no point is not a float here.
    if (k >= r.size() || r[k] != '.') return false;
    ++k;
    while (k < r.size() && (is_digit(r[k]) || r[k] == '_')) ++k;
    return exponent();
}

// Holds the matcher's wide fields, before make_timestamp range-checks them and narrows them into
// Date or DateTime.
struct Timestamp {
    int year, month, day;
    bool has_time = false;
    int hour = 0, minute = 0, second = 0, microsecond = 0;
    // Offset in minutes; 'Z' gives 0.
    std::optional<int> offset;
};

// Reads 1 or 2 digits (exactly `min`..2).
bool digits12(std::string_view s, size_t& i, int& out, size_t min = 1) {
    size_t start = i;
    out = 0;
    while (i < s.size() && i - start < 2 && is_digit(s[i])) out = out * 10 + (s[i++] - '0');
    // With min = 2 exactly two digits are needed, which is how minutes, seconds and offset minutes
    // are made two-digit.
    return i - start >= min;
}

// Accepts "YYYY-MM-DD" and, with a one- or two-digit month and day, a time after 'T', 't' or
// spaces, with an optional fraction and zone. E.g. "2001-12-14t21:59:43.10-05:00" yields 21:59:43,
// 100000 µs and offset -300.
std::optional<Timestamp> match_timestamp(std::string_view s) {
    // Eight characters is the shortest time-bearing form, "2001-1-1", so anything shorter cannot
    // match; the first four are then safe to read.
    if (s.size() < 8) return std::nullopt;
    for (int k = 0; k < 4; ++k)
        if (!is_digit(s[k])) return std::nullopt;
    Timestamp t{};
    // The year is always exactly four digits.
    t.year = (s[0] - '0') * 1000 + (s[1] - '0') * 100 + (s[2] - '0') * 10 + (s[3] - '0');
    size_t i = 4;
    if (s[i++] != '-') return std::nullopt;
    if (!digits12(s, i, t.month)) return std::nullopt;
    // The month started at index 5, just past the '-', so this is its digit count.
    size_t month_len = i - 5;
    if (i >= s.size() || s[i++] != '-') return std::nullopt;
    size_t day_at = i;
    if (!digits12(s, i, t.day)) return std::nullopt;
    if (i == s.size()) {
        // A bare date needs two-digit month and day.
        if (month_len != 2 || i - day_at != 2) return std::nullopt;
        return t;
    }
    // A lowercase 't' is accepted as a separator too, and any run of spaces or tabs also separates
    // the time.
    if (s[i] == 'T' || s[i] == 't') {
        ++i;
    } else if (s[i] == ' ' || s[i] == '\t') {
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    } else {
        return std::nullopt;
    }
    t.has_time = true;
    // The hour may be one digit ("1:02:03"); minute and second must be two.
    if (!digits12(s, i, t.hour)) return std::nullopt;
    if (i >= s.size() || s[i++] != ':' || !digits12(s, i, t.minute, 2)) return std::nullopt;
    if (i >= s.size() || s[i++] != ':' || !digits12(s, i, t.second, 2)) return std::nullopt;
    if (i < s.size() && s[i] == '.') {
        ++i;
        int n = 0, frac = 0;
        while (i < s.size() && is_digit(s[i])) {
            // Digits past the sixth are read but dropped, so the fraction is truncated; the loop
            // after it pads a short fraction, so ".1" becomes 100000.
            if (n < 6) frac = frac * 10 + (s[i] - '0'), ++n;
            ++i;
        }
        while (n < 6) frac *= 10, ++n;
        t.microsecond = frac;
    }
    // Spaces or tabs may come before a zone, but spaces with no zone after them make the whole
    // text no timestamp.
    size_t before_zone = i;
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    if (i == s.size()) return i == before_zone ? std::optional(t) : std::nullopt;
    if (s[i] == 'Z') {
        t.offset = 0;
        ++i;
    } else if (s[i] == '-' || s[i] == '+') {
        int sign = s[i++] == '-' ? -1 : 1;
        int h = 0, m = 0;
        // A one-digit offset hour is allowed, and minutes are optional: "+5" gives 300 and
        // "-05:30" gives -330.
        if (!digits12(s, i, h)) return std::nullopt;
        if (i < s.size() && s[i] == ':') {
            ++i;
            if (!digits12(s, i, m, 2)) return std::nullopt;
        }
        t.offset = sign * (h * 60 + m);
    } else {
        return std::nullopt;
    }
    if (i != s.size()) return std::nullopt;
    return t;
}

// The message quotes the whole scalar, e.g. "invalid integer value '0b2'".
[[noreturn]] void bad_scalar(std::string_view what, std::string_view text) {
    throw ValueError("invalid " + std::string(what) + " value '" + std::string(text) + "'");
}

bool valid_day(int y, int m, int d) {
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (y < 1 || m < 1 || m > 12 || d < 1) return false;
    // Gregorian leap years: 2000 is leap, 1900 is not.
    bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    return d <= days[m - 1] + (m == 2 && leap ? 1 : 0);
}

// Used both for plain scalars that passed match_timestamp and for explicit !!timestamp tags, so
// the matcher runs here again and may fail.
Value make_timestamp(std::string_view text) {
    auto t = match_timestamp(text);
    if (!t) bad_scalar("timestamp", text);
    // Checked before narrowing: an offset below a full day (under 1440 minutes) fits int16, and
    // the other limits fit int8.
    if (!valid_day(t->year, t->month, t->day) || t->hour > 23 || t->minute > 59 || t->second > 59 ||
        (t->offset && std::abs(*t->offset) >= 24 * 60))
        bad_scalar("timestamp", text);
    // With no time part the result is a Date, not a DateTime.
    if (!t->has_time) return Value(Date{t->year, t->month, t->day});
    // Every field is range-checked above, so the narrow fields hold it.
    DateTime dt;
    dt.year = static_cast<std::int16_t>(t->year);
    dt.month = static_cast<std::int8_t>(t->month);
    dt.day = static_cast<std::int8_t>(t->day);
    dt.hour = static_cast<std::int8_t>(t->hour);
    dt.minute = static_cast<std::int8_t>(t->minute);
    dt.second = static_cast<std::int8_t>(t->second);
    dt.microsecond = t->microsecond;
    if (t->offset) dt.utc_offset_minutes = static_cast<std::int16_t>(*t->offset);
    return Value(dt);
}

std::string without_underscores(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (char c : s)
        if (c != '_') out += c;
    return out;
}

// Digits in `base` to a value; a real once past the 64-bit range.
Value digits_value(std::string_view digits, int base, bool negative, std::string_view text) {
    // An empty digit string, as from "0x", is rejected.
    if (digits.empty()) bad_scalar("integer", text);
    std::uint64_t v = 0;
    bool overflow = false;
    double real = 0;
    for (char c : digits) {
        // For letters, OR with 0x20 lowercases them; a character that is no digit of `base` lands
        // below 0 or at or above `base` and is refused.
        int d = is_digit(c) ? c - '0' : (c | 0x20) - 'a' + 10;
        if (d < 0 || d >= base) bad_scalar("integer", text);
        // The real runs beside the integer so that overflow can fall back to it without re-reading
        // the digits.
        real = real * base + d;
        // Checks that v * base + d still fits in 64 bits before computing it; once it does not, v
        // stops changing and only the real goes on.
        if (v > (std::numeric_limits<std::uint64_t>::max() - static_cast<unsigned>(d)) / static_cast<unsigned>(base))
            overflow = true;
        else
            v = v * static_cast<unsigned>(base) + static_cast<unsigned>(d);
    }
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    // Both signs of values up to INT64_MAX stay integers.
    if (!overflow && v <= kMax) return Value(negative ? -static_cast<long long>(v) : static_cast<long long>(v));
    // -9223372036854775808 has magnitude kMax + 1, which only the negative side can hold, so it is
    // built directly as INT64_MIN.
    if (!overflow && negative && v == kMax + 1) return Value(std::numeric_limits<long long>::min());
    // Anything beyond becomes a real, e.g. 0x10000000000000000 gives 2^64 as a double.
    return Value(negative ? -real : real);
}

// Underscores are dropped first, so "1_000" is 1000 and "0b1010_0001" is 161. The prefixes are
// checked case-sensitively.
Value make_int(std::string_view text) {
    std::string s = without_underscores(text);
    std::string_view r = s;
    // The sign applies to the converted magnitude, so "-0x10" gives -16.
    bool negative = !r.empty() && r[0] == '-';
    if (!r.empty() && (r[0] == '-' || r[0] == '+')) r.remove_prefix(1);
    if (r.empty()) bad_scalar("integer", text);
    if (r == "0") return Value(0);
    if (r.starts_with("0b")) return digits_value(r.substr(2), 2, negative, text);
    if (r.starts_with("0x")) return digits_value(r.substr(2), 16, negative, text);
    if (r.starts_with("0o")) return digits_value(r.substr(2), 8, negative, text);
    // A leading zero alone means octal: "0755" gives 493, and "08" is refused.
    if (r[0] == '0') return digits_value(r.substr(1), 8, negative, text);
    // Base 60: each part must be a decimal integer, and the result is built as v * 60 + part. E.g.
    // "1:30:00" gives (1 * 60 + 30) * 60 + 0 = 5400.
    if (r.find(':') != std::string_view::npos) {
        std::int64_t v = 0;
        size_t start = 0;
        while (true) {
            size_t colon = r.find(':', start);
            std::string_view part = r.substr(start, colon == std::string_view::npos ? r.size() - start : colon - start);
            Value p = digits_value(part, 10, false, text);
            // A part too big to be an integer, or a product or sum past 64 bits, is an error here,
            // not a fallback to a real.
            if (!p.is_int() || __builtin_mul_overflow(v, 60, &v) || __builtin_add_overflow(v, p.as_int(), &v))
                bad_scalar("integer", text);
            if (colon == std::string_view::npos) break;
            start = colon + 1;
        }
        // Negation cannot overflow here because v was built up without going negative.
        return Value(static_cast<long long>(negative ? -v : v));
    }
    return digits_value(r, 10, negative, text);
}

// from_chars must take the whole text; trailing characters are a format error.
double parse_double(std::string_view s, std::string_view text) {
    double d = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
    // E.g. "1e999" is out of range for from_chars; strtod turns it into infinity, and "1e-999"
    // into zero.
    if (ec == std::errc::result_out_of_range) {
        // Overflow is an infinity, underflow zero, as strtod gives them.
        std::string z(s);
        return std::strtod(z.c_str(), nullptr);
    }
    // After underscore removal and lowercasing, "1.5x" or "1..5" fail here.
    if (ec != std::errc() || p != s.data() + s.size()) bad_scalar("float", text);
    return d;
}

// Lowercasing first lets ".INF", ".Inf" and "1.0E+3" all reach the same checks. NaN's sign is
// dropped.
Value make_float(std::string_view text) {
    std::string s = without_underscores(text);
    for (auto& c : s) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    std::string_view r = s;
    double sign = 1;
    if (!r.empty() && r[0] == '-') sign = -1;
    if (!r.empty() && (r[0] == '-' || r[0] == '+')) r.remove_prefix(1);
    if (r == ".inf") return Value(sign * std::numeric_limits<double>::infinity());
    if (r == ".nan") return Value(std::numeric_limits<double>::quiet_NaN());
    // Base-60 floats: e.g. "1:30.5" gives 1 * 60 + 30.5 = 90.5, and the sign applies to the whole
    // value.
    if (r.find(':') != std::string_view::npos) {
        double v = 0;
        size_t start = 0;
        while (true) {
            size_t colon = r.find(':', start);
            std::string_view part = r.substr(start, colon == std::string_view::npos ? r.size() - start : colon - start);
            v = v * 60 + parse_double(part, text);
            if (colon == std::string_view::npos) break;
            start = colon + 1;
        }
        return Value(sign * v);
    }
    // A lone sign, "+" or "-", gets here empty.
    if (r.empty()) bad_scalar("float", text);
    return Value(sign * parse_double(r, text));
}

// The boolean words in three casings each; mixed casings such as "yEs" are not booleans.
std::optional<bool> bool_word(std::string_view s) {
    static const std::unordered_map<std::string_view, bool> words = {
        {"yes", true},   {"Yes", true},   {"YES", true},   {"no", false},    {"No", false},    {"NO", false},
        {"true", true},  {"True", true},  {"TRUE", true},  {"false", false}, {"False", false}, {"FALSE", false},
        {"on", true},    {"On", true},    {"ON", true},    {"off", false},   {"Off", false},   {"OFF", false}};
    // Only texts of 2 to 5 characters can be among the words, so others skip the hash lookup.
    if (s.size() < 2 || s.size() > 5) return std::nullopt;
    auto it = words.find(s);
    if (it == words.end()) return std::nullopt;
    return it->second;
}

// An empty plain scalar is null as well as "~" and the three casings of null.
bool is_null_word(std::string_view s) { return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL"; }

// ---------------------------------------------------------------- events to values

struct Anchored {
    Value value;
    // How many nodes the anchored value holds; each alias counts them again against the node
    // limit.
    size_t nodes;
    // Depth below the value: 0 for a scalar, 1 more than its deepest child for a collection.
    size_t height;
    // Order of definition: an alias names the latest node with its anchor.
    std::uint64_t serial;
};

// One open sequence or mapping. A mapping alternates key and value through `key`; merge values
// wait in `merges` until close().
struct Frame {
    bool is_map = false;
    List list;
    Map map;
    std::vector<Value> merges;
    std::optional<std::string> key;
    bool key_is_merge = false;
    std::string anchor;
    std::uint64_t serial = 0;
    // The open collection that had the same anchor before this one, if any.
    std::optional<std::uint64_t> shadowed;
    // Counts the collection itself, so a finished one with two scalar children has nodes 3 and
    // height 1.
    size_t nodes = 1;
    size_t height = 1;
};

class Builder {
public:
    // A zero max_nodes means no limit was set; it then scales with the input, e.g. 2000 bytes of
    // input allow 1,002,000 nodes.
    Builder(const YamlLimits& limits, size_t input_size)
        : max_depth_(limits.max_depth),
          max_nodes_(limits.max_nodes ? limits.max_nodes : 1'000'000 + input_size) {}

    // Must be called once, before take(); take moves the result out and leaves null behind.
    void run(yaml_parser_t& parser);
    Value take() { return std::move(result_); }

private:
    void on_scalar(const yaml_event_t& e);
    void on_alias(const yaml_event_t& e);
    void open(bool is_map, const yaml_char_t* tag, const yaml_char_t* anchor);
    void close();
    // Hands a finished node to the enclosing collection (or the document).
    void add(Value v, size_t nodes, size_t height, bool is_merge_key = false);
    // Counts before the node is stored, so an alias that would pass the limit throws before its
    // copy is made.
    void count(size_t n) {
        nodes_ += n;
        if (nodes_ > max_nodes_)
            throw ValueError("YAML document has more than " + std::to_string(max_nodes_) +
                             " nodes (aliases count every node they repeat)");
    }
    // An older definition never replaces a newer one. An inner collection with the same anchor
    // closes first but opened later; its serial wins over the outer one's when that closes.
    void remember(const std::string& name, const Value& v, size_t nodes, size_t height, std::uint64_t serial) {
        auto it = anchors_.find(name);
        if (it == anchors_.end() || it->second.serial < serial) anchors_[name] = Anchored{v, nodes, height, serial};
    }

    size_t max_depth_;
    size_t max_nodes_;
    size_t nodes_ = 0;
    std::vector<Frame> stack_;
    // Values are stored finished; each alias gets a deep copy.
    std::unordered_map<std::string, Anchored> anchors_;
    // Anchors of collections still open, with their serials: an alias to
    // one of them would make a cycle.
    std::unordered_map<std::string, std::uint64_t> open_anchors_;
    // Grows by one for each anchor definition, for scalars and collections alike.
    std::uint64_t serial_ = 0;
    // Counted so a second document start in the stream is refused.
    int documents_ = 0;
    bool have_root_ = false;
    Value result_;
};

// Reports libyaml's problem with 1-based line and column, and adds its context when there is one.
[[noreturn]] void parser_error(const yaml_parser_t& p) {
    std::string msg = "invalid YAML";
    if (p.problem) {
        msg += ": ";
        msg += p.problem;
        // problem_mark is 0-based, hence the +1.
        msg += " at line " + std::to_string(p.problem_mark.line + 1) + " column " +
               std::to_string(p.problem_mark.column + 1);
    }
    if (p.context) {
        msg += " (";
        msg += p.context;
        msg += ")";
    }
    throw ValueError(msg);
}

// Frees each event's libyaml memory on leaving the loop body, on a throw too.
struct EventGuard {
    yaml_event_t& e;
    ~EventGuard() { yaml_event_delete(&e); }
};

void Builder::run(yaml_parser_t& parser) {
    while (true) {
        yaml_event_t e;
        // The guard is made only after a successful parse, so a failed one never frees an event it
        // did not fill.
        if (!yaml_parser_parse(&parser, &e)) parser_error(parser);
        // The scalar and tag text is read from the event while the guard still holds it, before it
        // is freed at the end of the iteration.
        EventGuard guard{e};
        switch (e.type) {
        case YAML_STREAM_END_EVENT: return;
        // Anchors do not carry over between documents.
        case YAML_DOCUMENT_START_EVENT:
            if (++documents_ > 1) throw ValueError("expected a single document in the stream, found another");
            // With only one document allowed, this clears an empty table.
            anchors_.clear();
            break;
        case YAML_SCALAR_EVENT: on_scalar(e); break;
        case YAML_ALIAS_EVENT: on_alias(e); break;
        case YAML_SEQUENCE_START_EVENT:
            open(false, e.data.sequence_start.tag, e.data.sequence_start.anchor);
            break;
        case YAML_MAPPING_START_EVENT: open(true, e.data.mapping_start.tag, e.data.mapping_start.anchor); break;
        case YAML_SEQUENCE_END_EVENT:
        case YAML_MAPPING_END_EVENT: close(); break;
        // Stream and document starts and ends only mark the frame; the values come from scalar,
        // alias and collection events.
        default: break;
        }
    }
}

[[noreturn]] void unknown_tag(std::string_view tag) {
    throw ValueError("could not determine a constructor for the tag '" + std::string(tag) + "'");
}

// Resolves a scalar to a Value from its tag, or from its plain text when untagged; quoted and
// block scalars without a tag stay text. It then counts it, records its anchor, and hands it to
// the open collection.
void Builder::on_scalar(const yaml_event_t& e) {
    const auto& s = e.data.scalar;
    std::string_view text(reinterpret_cast<const char*>(s.value), s.length);
    Value v;
    bool merge = false;
    if (s.tag) {
        std::string_view tag(reinterpret_cast<const char*>(s.tag));
        // The non-specific "!" tag forces text, even for "123".
        if (tag == "!") {
            v = Value(text);
        } else if (!tag.starts_with(kTagPrefix)) {
            unknown_tag(tag);
        } else {
            std::string_view name = tag.substr(kTagPrefix.size());
            if (name == "str") {
                v = Value(text);
            } else if (name == "null") {
                v = Value();
            } else if (name == "bool") {
                // The bool tag accepts any casing, e.g. "!!bool yEs" is true, while untagged only
                // the listed casings are.
                std::string lower(text);
                for (auto& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
                auto b = bool_word(lower);
                if (!b) bad_scalar("bool", text);
                v = Value(*b);
            } else if (name == "int") {
                v = make_int(text);
            } else if (name == "float") {
                v = make_float(text);
            } else if (name == "timestamp") {
                v = make_timestamp(text);
            } else {
                unknown_tag(tag);
            }
        }
    } else if (s.style == YAML_PLAIN_SCALAR_STYLE) {
        // Only the plain "<<" is a merge key; a quoted or tagged "<<" is an ordinary key.
        merge = text == "<<";
        v = resolve_plain_scalar(text);
    } else {
        v = Value(text);
    }
    count(1);
    // A scalar is 1 node of height 0; it is stored before add() moves it out.
    if (s.anchor) remember(reinterpret_cast<const char*>(s.anchor), v, 1, 0, ++serial_);
    add(std::move(v), 1, 0, merge);
}

// Expands an alias by copying the anchored value into place, after the cycle, undefined,
// node-limit and depth checks.
void Builder::on_alias(const yaml_event_t& e) {
    std::string name(reinterpret_cast<const char*>(e.data.alias.anchor));
    auto it = anchors_.find(name);
    auto open = open_anchors_.find(name);
    // An open collection with this name that is newer than any finished one means the alias points
    // into itself, e.g. "&a [*a]". An older finished definition shadowed by a newer open one also
    // counts as recursive.
    if (open != open_anchors_.end() && (it == anchors_.end() || it->second.serial < open->second))
        throw ValueError("found recursive alias '*" + name + "'");
    if (it == anchors_.end()) throw ValueError("found undefined alias '*" + name + "'");
    count(it->second.nodes);
    // The copy lands at the current stack depth, so its own height must fit in what is left.
    if (stack_.size() + it->second.height > max_depth_)
        throw ValueError("YAML nested deeper than " + std::to_string(max_depth_) + " levels");
    add(it->second.value, it->second.nodes, it->second.height);
}

// Opens a sequence or mapping after checking its tag and depth, counts it as a node, and records
// its anchor as open for the cycle check in on_alias.
void Builder::open(bool is_map, const yaml_char_t* tag, const yaml_char_t* anchor) {
    if (tag) {
        std::string_view t(reinterpret_cast<const char*>(tag));
        // Only "!" or the matching core tag is accepted; "!!seq" on a mapping is refused.
        if (t != "!" && t != (is_map ? "tag:yaml.org,2002:map" : "tag:yaml.org,2002:seq")) unknown_tag(t);
    }
    // Each open frame is one level, so max_depth collections may be open at once and no more.
    if (stack_.size() >= max_depth_)
        throw ValueError("YAML nested deeper than " + std::to_string(max_depth_) + " levels");
    count(1);
    Frame f;
    f.is_map = is_map;
    if (anchor) {
        f.anchor = reinterpret_cast<const char*>(anchor);
        f.serial = ++serial_;
        // A nested collection reusing an open anchor name takes it over; the older serial is kept
        // in the frame and restored by close().
        auto [it, fresh] = open_anchors_.try_emplace(f.anchor, f.serial);
        if (!fresh) {
            f.shadowed = it->second;
            it->second = f.serial;
        }
    }
    stack_.push_back(std::move(f));
}

// Builds the finished Value from the top frame, stores it under the frame's anchor, and hands it
// up with its node count and height.
void Builder::close() {
    Frame f = std::move(stack_.back());
    stack_.pop_back();
    Value v;
    if (!f.is_map) {
        v = Value(std::move(f.list));
    } else if (f.merges.empty()) {
        v = Value(std::move(f.map));
    } else {
        // Merged keys come first; the mapping's own keys override them, and
        // within a list of merged mappings an earlier one overrides a later.
        Map m;
        // For `<<: *a` with a holding {x: 1} and the mapping's own {x: 2, y: 3}, the result is {x:
        // 2, y: 3}: x keeps its merged first place and takes the own value.
        for (auto& merged : f.merges) {
            if (merged.is_map()) {
                for (auto& [k, item] : merged.as_map()) m.set(k, std::move(item));
                continue;
            }
            // A list of merged mappings is applied from last to first, so the earliest one's
            // values are the last set and win.
            auto& list = merged.as_list();
            for (auto it = list.rbegin(); it != list.rend(); ++it)
                for (auto& [k, item] : it->as_map()) m.set(k, std::move(item));
        }
        for (auto& [k, item] : f.map) m.set(k, std::move(item));
        v = Value(std::move(m));
    }
    // Non-empty only when the frame had an anchor.
    if (!f.anchor.empty()) {
        if (f.shadowed)
            open_anchors_[f.anchor] = *f.shadowed;
        else
            open_anchors_.erase(f.anchor);
        // The value is stored before add() moves it, so later aliases copy the merged form.
        remember(f.anchor, v, f.nodes, f.height, f.serial);
    }
    add(std::move(v), f.nodes, f.height);
}

// Scalar keys become text: null becomes "null", booleans "true"/"false", and numbers and dates
// their text form, so 1 and "1" end up as the same key.
std::string key_text(const Value& k) {
    switch (k.kind()) {
    case Kind::text: return std::string(k.as_string());
    case Kind::null: return "null";
    case Kind::boolean: return k.as_bool() ? "true" : "false";
    case Kind::list:
    case Kind::map: throw ValueError("found a mapping key that is not a scalar");
    // A real key such as 1.5 becomes "1.5", with the same digits appendReal gives.
    default: return text_form(k);
    }
}

// Hands a finished node to the top frame, or makes it the result when no frame is open.
void Builder::add(Value v, size_t nodes, size_t height, bool is_merge_key) {
    // A bare scalar or the outermost collection becomes the result.
    if (stack_.empty()) {
        result_ = std::move(v);
        have_root_ = true;
        return;
    }
    Frame& f = stack_.back();
    f.nodes += nodes;
    // The frame's height is one more than its deepest child, e.g. a scalar child (0) keeps it at
    // 1.
    if (height + 1 > f.height) f.height = height + 1;
    if (!f.is_map) {
        f.list.push_back(std::move(v));
        return;
    }
    // A map frame alternates: the first value makes the key and the next is stored under it.
    if (!f.key) {
        f.key_is_merge = is_merge_key;
        f.key = key_text(v);
        return;
    }
    // A merge value must be a mapping or a list made only of mappings; an empty list passes and
    // merges nothing.
    if (f.key_is_merge) {
        bool ok = v.is_map();
        if (v.is_list()) {
            ok = true;
            for (const auto& item : v.as_list()) ok = ok && item.is_map();
        }
        // E.g. "<<: 5" or "<<: [*a, 1]" is refused here.
        if (!ok) throw ValueError("expected a mapping or list of mappings for merging");
        f.merges.push_back(std::move(v));
    } else {
        f.map.set(*f.key, std::move(v));
    }
    f.key.reset();
    f.key_is_merge = false;
}

// Pairs yaml_parser_initialize with yaml_parser_delete; a failed start throws before a parser
// exists to delete.
struct ParserGuard {
    yaml_parser_t p;
    ParserGuard() {
        if (!yaml_parser_initialize(&p)) throw ValueError("cannot start the YAML reader");
    }
    ~ParserGuard() { yaml_parser_delete(&p); }
};

}  // namespace

// Types a plain scalar by its first character so most texts skip the matchers. Only a leading '-',
// '+', '.' or digit reaches the number and timestamp checks, in the order float, int, timestamp.
Value resolve_plain_scalar(std::string_view s) {
    if (s.empty()) return Value();
    // An empty text was handled above, so s[0] is safe.
    switch (s[0]) {
    case '~':
    case 'n':
    case 'N':
        if (is_null_word(s)) return Value();
        // 'n' and 'N' also begin "no", "No" and "NO", so booleans are tried after null.
        if (auto b = bool_word(s)) return Value(*b);
        return Value(s);
    case 'y': case 'Y': case 't': case 'T': case 'f': case 'F': case 'o': case 'O':
        if (auto b = bool_word(s)) return Value(*b);
        return Value(s);
    // Float is tried before int because no integer shape has a '.', and int before timestamp
    // because "2001" alone is an integer.
    case '-': case '+': case '.':
    case '0': case '1': case '2': case '3': case '4': case '5': case '6': case '7': case '8': case '9':
        // "1.5" and "-.inf" are floats, "0x1F" and "1_000" are integers, "2001-12-14" is a date,
        // and "1.2.3" is left as text.
        if (matches_float(s)) return make_float(s);
        if (matches_int(s)) return make_int(s);
        // match_timestamp wants four digits first, so only a leading digit reaches it.
        if (is_digit(s[0]) && match_timestamp(s)) return make_timestamp(s);
        return Value(s);
    default: return Value(s);
    }
}

// libyaml reads straight from `text`, which stays alive for the whole parse; its size sets the
// default node limit.
Value parse_yaml(std::string_view text, YamlLimits limits) {
    ParserGuard g;
    // The input is given with its length, so embedded zero bytes do not end it.
    yaml_parser_set_input_string(&g.p, reinterpret_cast<const unsigned char*>(text.data()), text.size());
    Builder b(limits, text.size());
    b.run(g.p);
    return b.take();
}

// Reads the file through libyaml's stdio reader instead of loading it into memory first.
Value load_yaml_file(const std::string& path, YamlLimits limits) {
    std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(path.c_str(), "rb"), &std::fclose);
    if (!f) throw_file_error(errno, path);
    if (std::fseek(f.get(), 0, SEEK_END) != 0) throw_file_error(errno, path);
    // The file's size is taken only for the default node limit; the position is then rewound for
    // the parser.
    long size = std::ftell(f.get());
    if (size < 0 || std::fseek(f.get(), 0, SEEK_SET) != 0) throw_file_error(errno, path);
    ParserGuard g;
    yaml_parser_set_input_file(&g.p, f.get());
    // A negative ftell was refused above, so the size converts without wrapping.
    Builder b(limits, static_cast<size_t>(size));
    b.run(g.p);
    // The stream's error flag is checked after the parse, so a read failure that libyaml saw as an
    // early end still reports as an I/O error.
    if (std::ferror(f.get())) throw_file_error(EIO, path);
    return b.take();
}

}  // namespace zolto::log::commands::viewyaml
