#include "zolto/log/commands/viewcore/json.hpp"

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/error.hpp>
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <limits>
#include <vector>

#include "facility/text/text.hpp"
#include "zolto/log/commands/viewcore/errors.hpp"
#include "zolto/log/commands/viewcore/jsonhandler.hpp"

namespace zolto::log::commands::viewcore {

// ---------------------------------------------------------------- UTF-8

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the valid UTF-8 sequence at s[i], or 0 when the bytes there do
// not start one; `bad` then receives the length of the maximal invalid
// subpart (at least 1), which becomes one U+FFFD.
size_t utf8_sequence(std::string_view s, size_t i, size_t& bad) {
    auto at = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char b = at(i);
    size_t need;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b < 0x80) return 1;
    if (b >= 0xC2 && b <= 0xDF) {
        need = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
        need = 2;
        if (b == 0xE0) lo = 0xA0;
        if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
        need = 3;
        if (b == 0xF0) lo = 0x90;
        if (b == 0xF4) hi = 0x8F;
    } else {
        bad = 1;
        return 0;
    }
    for (size_t k = 1; k <= need; ++k) {
        if (i + k >= s.size()) {
            bad = k;
            return 0;
        }
        unsigned char c = at(i + k);
        unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
        if (c < l || c > h) {
            bad = k;
            return 0;
        }
    }
    return need + 1;
}

}  // namespace

std::string repair_utf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    size_t i = 0, run = 0;
    while (i < text.size()) {
        if (static_cast<unsigned char>(text[i]) < 0x80) {
            ++i;
            continue;
        }
        size_t bad = 0;
        size_t len = utf8_sequence(text, i, bad);
        if (len) {
            i += len;
            continue;
        }
        out.append(text, run, i - run);
        out += kReplacement;
        i += bad;
        run = i;
    }
    out.append(text, run, text.size() - run);
    return out;
}

namespace {

// Length of the run at the start of `s` that a JSON string literal takes
// as it is: printable ASCII other than '"' and '\\'. Eight bytes a step.
size_t plain_ascii_prefix(std::string_view s) {
    constexpr std::uint64_t ones = 0x0101010101010101ULL, highs = 0x8080808080808080ULL;
    auto has_zero = [](std::uint64_t x) { return (x - ones) & ~x & highs; };
    size_t i = 0;
    for (; i + 8 <= s.size(); i += 8) {
        std::uint64_t w;
        std::memcpy(&w, s.data() + i, 8);
        // High bit set, below 0x20, '"' or '\\' anywhere in the word.
        if ((w & highs) | ((w - 0x2020202020202020ULL) & ~w & highs) | has_zero(w ^ (ones * '"')) |
            has_zero(w ^ (ones * '\\')))
            break;
    }
    while (i < s.size()) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x20 || c == '"' || c == '\\' || c >= 0x80) break;
        ++i;
    }
    return i;
}

}  // namespace

namespace {

// Appends the escaped bytes of `s` from `i` on, stopping at the first
// sequence boundary at or after `until` (a valid or invalid UTF-8 sequence
// is taken whole, as a whole-text walk takes it); returns where it stopped.
size_t escape_json_text(std::string_view s, size_t i, size_t until, std::string& out) {
    static const char hex[] = "0123456789abcdef";
    size_t run = i;
    auto flush = [&] { out.append(s.data() + run, i - run); };
    while (i < until) {
        i += plain_ascii_prefix(s.substr(i, until - i));
        if (i >= until) break;
        auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x20 && c != '"' && c != '\\' && c < 0x80) {
            ++i;
            continue;
        }
        if (c >= 0x80) {
            size_t bad = 0;
            size_t len = utf8_sequence(s, i, bad);
            if (len) {
                i += len;
                continue;
            }
            flush();
            out += kReplacement;
            i += bad;
            run = i;
            continue;
        }
        flush();
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
            out += "\\u00";
            out += hex[c >> 4];
            out += hex[c & 0xF];
        }
        ++i;
        run = i;
    }
    flush();
    return i;
}

}  // namespace

void append_json_string(std::string_view s, std::string& out) {
    out += '"';
    escape_json_text(s, 0, s.size(), out);
    out += '"';
}

// ---------------------------------------------------------------- out

namespace {

[[noreturn]] void too_deep() {
    throw ValueError("value nested deeper than " + std::to_string(kMaxJsonDepth) + " levels");
}

}  // namespace

JsonSlices::JsonSlices(const Value& v) : next_(&v) {}

JsonSlices::JsonSlices(const Map& m) {
    carry_ = "{";
    frames_.push_back(Frame{.entry = m.begin(), .entries_end = m.end(), .map = true});
}

bool JsonSlices::done() const { return !next_ && !in_text_ && frames_.empty() && carry_.empty(); }

bool JsonSlices::next(std::string& out, std::size_t n) {
    const size_t start = out.size();
    const size_t limit = n > std::string::npos - start ? std::string::npos : start + n;
    if (!carry_.empty()) {
        const size_t k = std::min(carry_.size(), n);
        out.append(carry_, 0, k);
        carry_.erase(0, k);
    }
    walk(out, limit);
    // A step may end past the limit (an escape, a number): kept for the next slice.
    if (out.size() > limit) {
        carry_.assign(out, limit);
        out.resize(limit);
    }
    return !done();
}

// Writes until `limit` is reached (or passed by the last step) or all is written.
void JsonSlices::walk(std::string& out, std::size_t limit) {
    while (out.size() < limit) {
        if (in_text_) {
            write_text(out, limit);
        } else if (next_) {
            start(*std::exchange(next_, nullptr), out, limit);
        } else if (frames_.empty()) {
            return;
        } else if (Frame& f = frames_.back(); f.map) {
            if (f.entry == f.entries_end) {
                out += '}';
                frames_.pop_back();
                continue;
            }
            if (!f.first) out += ", ";
            f.first = false;
            const auto& [k, item] = *f.entry++;
            out += '"';
            open_text(k, &item);
            write_text(out, limit);
            // The key written whole: its value at once (the frame may move).
            if (!in_text_ && out.size() < limit) start(*std::exchange(next_, nullptr), out, limit);
        } else {
            if (f.item == f.items_end) {
                out += ']';
                frames_.pop_back();
                continue;
            }
            if (!f.first) out += ", ";
            f.first = false;
            start(*f.item++, out, limit);  // the frame may move
        }
    }
}

void JsonSlices::start(const Value& v, std::string& out, std::size_t limit) {
    // A value's depth is the number of containers open around it.
    if (frames_.size() > static_cast<size_t>(kMaxJsonDepth)) too_deep();
    switch (v.kind()) {
    case Kind::null: out += "null"; return;
    case Kind::boolean: out += v.as_bool() ? "true" : "false"; return;
    case Kind::integer: out += std::to_string(v.as_int()); return;
    case Kind::real:
        // JSON has no NaN or infinities; null keeps the document readable.
        if (!std::isfinite(v.as_real()))
            out += "null";
        else
            facility::text::appendReal(v.as_real(), out);
        return;
    case Kind::text:
        out += '"';
        open_text(v.as_string(), nullptr);
        write_text(out, limit);
        return;
    case Kind::datetime:
    case Kind::date:
        date_text_ = text_form(v);
        out += '"';
        open_text(date_text_, nullptr);
        write_text(out, limit);
        return;
    case Kind::list: {
        out += '[';
        const List& l = v.as_list();
        frames_.push_back(Frame{.item = l.data(), .items_end = l.data() + l.size()});
        return;
    }
    case Kind::map: {
        out += '{';
        const Map& m = v.as_map();
        frames_.push_back(Frame{.entry = m.begin(), .entries_end = m.end(), .map = true});
        return;
    }
    }
}

void JsonSlices::open_text(std::string_view text, const Value* then) {
    text_ = text;
    text_at_ = 0;
    in_text_ = true;
    after_key_ = then;
}

void JsonSlices::write_text(std::string& out, std::size_t limit) {
    // An input byte takes at most six output bytes ("\u001f"): a step of a
    // sixth of the room seldom passes the limit, and then by a few bytes.
    const size_t room = out.size() < limit ? limit - out.size() : 0;
    const size_t step = std::max<size_t>(room / 6, 1);
    const size_t until = text_at_ + std::min(step, text_.size() - text_at_);
    text_at_ = escape_json_text(text_, text_at_, until, out);
    if (text_at_ < text_.size()) return;
    out += '"';
    in_text_ = false;
    if (after_key_) {
        out += ": ";
        next_ = std::exchange(after_key_, nullptr);
    }
}

namespace {

// Builds Values straight from the parser's events: no intermediate tree.
// Depth is bounded by the parser's limit. A repeated key keeps its first
// place and takes the last value.
//
// True when Boost.JSON's parser already gives the nearest real to a
// number's text. It reads the decimal digits into a 64-bit mantissa and
// scales that by one power of ten from its table: with at most 15
// significant digits (a mantissa below 2^53) and a power within 10^-22 ..
// 10^22 both operands are exact doubles, so the one IEEE rounding of the
// product or quotient is the nearest real.
bool parsed_exactly(std::string_view text) {
    std::size_t i = 0;
    const std::size_t n = text.size();
    if (i < n && text[i] == '-') ++i;
    int significant = 0;
    long fraction = 0;
    bool in_fraction = false;
    for (; i < n; ++i) {
        const char c = text[i];
        if (c >= '0' && c <= '9') {
            if (significant || c != '0') ++significant;
            if (in_fraction) ++fraction;
        } else if (c == '.') {
            in_fraction = true;
        } else {
            break;
        }
    }
    if (significant > 15) return false;
    long exponent = 0;
    if (i < n) {  // e or E
        ++i;
        bool negative = false;
        if (i < n && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
        if (n - i > 4) return false;
        for (; i < n; ++i) exponent = exponent * 10 + (text[i] - '0');
        if (negative) exponent = -exponent;
    }
    const long scale = exponent - fraction;
    return scale >= -22 && scale <= 22;
}

// A container's members (and an object's keys) wait as small tokens until
// it ends: texts as views of the input (or copies, for texts the parser
// unescaped), numbers as they are, finished inner containers as Values on
// their own stack.
// Each value is then made once, in its slot of a container made once at
// its final size.
class ValueBuilder : public UnlimitedJsonHandler {
public:

    explicit ValueBuilder(std::string_view input) : input_(input) {}

    bool on_document_begin(ec_t&) { return true; }
    bool on_document_end(ec_t&) { return true; }
    bool on_array_begin(ec_t&) {
        open();
        return true;
    }
    bool on_array_end(std::size_t, ec_t&) {
        const Frame frame = frames_.back();
        frames_.pop_back();
        // Filled inside its box: the container itself is never moved.
        Value list{List{}};
        List& l = *list.if_list();
        l.reserve(pending_.size() - frame.start);
        for (size_t i = frame.start; i < pending_.size(); ++i) make(pending_[i], [&](auto&& v) {
            l.emplace_back(std::forward<decltype(v)>(v));
        });
        close(frame);
        return add_container(std::move(list));
    }
    bool on_object_begin(ec_t&) {
        open();
        return true;
    }
    bool on_object_end(std::size_t, ec_t&) {
        const Frame frame = frames_.back();
        frames_.pop_back();
        Value map = Value::map_with_room(pending_.size() - frame.start);
        Map& m = *map.if_map();
        if (distinct_small(frame.keys_start)) {
            for (size_t i = frame.start, k = frame.keys_start; i < pending_.size(); ++i, ++k)
                make(pending_[i], [&](auto&& v) { m.append_new(key(k), std::forward<decltype(v)>(v)); });
        } else {
            for (size_t i = frame.start, k = frame.keys_start; i < pending_.size(); ++i, ++k)
                make(pending_[i], [&](auto&& v) { m.insert_or_assign(key(k), Value(std::forward<decltype(v)>(v))); });
        }
        keys_.resize(frame.keys_start);
        close(frame);
        return add_container(std::move(map));
    }
    bool on_string_part(sv s, std::size_t, ec_t&) {
        part_.append(s.data(), s.size());
        return true;
    }
    bool on_string(sv s, std::size_t, ec_t&) {
        std::string_view text(s.data(), s.size());
        if (!part_.empty()) {
            part_.append(text);
            text = part_;
        }
        if (frames_.empty())
            result_ = Value(text);
        else
            pending_.push_back(hold(text));
        part_.clear();
        return true;
    }
    bool on_key_part(sv s, std::size_t, ec_t&) {
        part_.append(s.data(), s.size());
        return true;
    }
    bool on_key(sv s, std::size_t, ec_t&) {
        // Keys wait as texts do until their object ends: no string each.
        std::string_view text(s.data(), s.size());
        if (!part_.empty()) {
            part_.append(text);
            text = part_;
        }
        keys_.push_back(hold(text));
        part_.clear();
        return true;
    }
    bool on_number_part(sv s, ec_t&) {
        number_.append(s.data(), s.size());
        return true;
    }
    bool on_int64(std::int64_t i, sv, ec_t&) {
        number_.clear();
        return add(Pending{K::integer, {.i = i}});
    }
    bool on_uint64(std::uint64_t u, sv, ec_t&) {
        number_.clear();
        if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return add(Pending{K::integer, {.i = static_cast<std::int64_t>(u)}});
        return add(Pending{K::real, {.d = static_cast<double>(u)}});
    }
    bool on_double(double d, sv s, ec_t&) {
        std::string_view text(s.data(), s.size());
        if (!number_.empty()) {
            number_.append(text);
            text = number_;
        }
        // The parser's own result can be one step off the nearest real for
        // long mantissas (an integer past 64 bits) and far exponents, and a
        // value must read back as written: those are converted again from
        // their text.
        if (!parsed_exactly(text))
            if (auto exact = facility::text::readReal(text)) d = *exact;
        number_.clear();
        return add(Pending{K::real, {.d = d}});
    }
    bool on_bool(bool b, ec_t&) { return add(Pending{K::boolean, {.b = b}}); }
    bool on_null(ec_t&) { return add(Pending{}); }
    bool on_comment_part(sv, ec_t&) { return true; }
    bool on_comment(sv, ec_t&) { return true; }

    Value take() { return std::move(result_); }

private:
    // One waiting member: trivially copied, owns nothing.
    struct Pending {
        enum class K : std::uint8_t { null, boolean, integer, real, view, owned, container } k = K::null;
        union Payload {
            bool b;
            std::int64_t i;
            double d;
            const char* p;  // view: into the input
            size_t at;      // owned: offset in owned_text_; container: index in containers_
        } u{.i = 0};
        size_t n = 0;  // text length
    };
    using K = Pending::K;
    struct Frame {
        size_t start;             // first of its members in pending_
        size_t keys_start;        // first of its keys in keys_
        size_t containers_start;  // first of its finished containers
        size_t owned_start;       // start of its texts in owned_text_
    };

    void open() { frames_.push_back(Frame{pending_.size(), keys_.size(), containers_.size(), owned_text_.size()}); }
    void close(const Frame& frame) {
        pending_.resize(frame.start);
        containers_.resize(frame.containers_start);
        owned_text_.resize(frame.owned_start);
    }
    // Hands `emit` what the token stands for, in the form a Value is made
    // from without a detour.
    template <class Emit>
    void make(const Pending& t, Emit&& emit) {
        switch (t.k) {
        case K::null: emit(nullptr); return;
        case K::boolean: emit(t.u.b); return;
        case K::integer: emit(static_cast<long long>(t.u.i)); return;
        case K::real: emit(t.u.d); return;
        case K::view:
        case K::owned: emit(text_of(t)); return;
        case K::container: emit(std::move(containers_[t.u.at])); return;
        }
    }
    bool add(const Pending& t) {
        if (frames_.empty())
            make(t, [&](auto&& v) { result_ = Value(std::forward<decltype(v)>(v)); });
        else
            pending_.push_back(t);
        return true;
    }
    bool add_container(Value&& v) {
        if (frames_.empty()) {
            result_ = std::move(v);
        } else {
            pending_.push_back(Pending{K::container, {.at = containers_.size()}});
            containers_.push_back(std::move(v));
        }
        return true;
    }
    // A text that waits: a view when it lies in the input, else a copy set
    // aside until its container ends (the parser reuses its own buffer).
    Pending hold(std::string_view text) {
        if (inside_input(text)) return Pending{K::view, {.p = text.data()}, text.size()};
        Pending t{K::owned, {.at = owned_text_.size()}, text.size()};
        owned_text_.append(text);
        return t;
    }
    std::string_view text_of(const Pending& t) const {
        return t.k == K::view ? std::string_view(t.u.p, t.n) : std::string_view(owned_text_.data() + t.u.at, t.n);
    }
    bool inside_input(std::string_view s) const {
        auto p = reinterpret_cast<std::uintptr_t>(s.data());
        auto b = reinterpret_cast<std::uintptr_t>(input_.data());
        return p >= b && p - b <= input_.size() && s.size() <= input_.size() - (p - b);
    }
    // The waiting keys from `first` on are few and all differ: checked here
    // on the packed key texts, cheaper than each insert's own search.
    bool distinct_small(size_t first) const {
        constexpr size_t kMaxChecked = 32;
        if (keys_.size() - first > kMaxChecked) return false;
        for (size_t a = first; a < keys_.size(); ++a)
            for (size_t b = first; b < a; ++b)
                if (keys_[a].n == keys_[b].n && key(a) == key(b)) return false;
        return true;
    }
    std::string_view key(size_t k) const { return text_of(keys_[k]); }

    std::string_view input_;
    std::vector<Frame> frames_;
    std::vector<Pending> pending_;
    std::vector<Value> containers_;
    std::string owned_text_;
    // The keys of the open objects, as texts.
    std::vector<Pending> keys_;
    std::string part_;
    // The text of the number being read, when it comes in parts.
    std::string number_;
    Value result_;
};

// A lower bound of what write() appends for `v`, added to `total` until
// it passes `enough`: texts count their bytes and their quotes, numbers
// one byte; the walk goes no deeper than write() would.
void size_floor(const Value& v, std::size_t enough, std::size_t& total, int depth) {
    if (total > enough) return;
    if (depth > kMaxJsonDepth) too_deep();
    switch (v.kind()) {
    case Kind::null:
    case Kind::boolean: total += 4; return;
    case Kind::integer:
    case Kind::real: total += 1; return;
    case Kind::text: total += v.as_string().size() + 2; return;
    case Kind::datetime:
    case Kind::date: total += 12; return;
    case Kind::list:
        total += 2;
        for (const auto& item : v.as_list()) {
            size_floor(item, enough, total, depth + 1);
            total += 2;
            if (total > enough) return;
        }
        return;
    case Kind::map:
        total += 2;
        for (const auto& [k, item] : v.as_map()) {
            total += k.size() + 6;
            size_floor(item, enough, total, depth + 1);
            if (total > enough) return;
        }
        return;
    }
}

}  // namespace

std::size_t json_size_floor(const Value& v, std::size_t enough) {
    std::size_t total = 0;
    size_floor(v, enough, total, 0);
    return total;
}

// The whole walk in one slice.
void append_json(const Value& v, std::string& out) { JsonSlices(v).next(out, std::string::npos); }

void append_json(const Map& m, std::string& out) { JsonSlices(m).next(out, std::string::npos); }

std::string to_json(const Value& v) {
    std::string out;
    append_json(v, out);
    return out;
}

Value parse_json(std::string_view text) {
    boost::json::parse_options opts;
    opts.max_depth = kMaxJsonDepth;
    boost::json::basic_parser<ValueBuilder> p(opts, text);
    boost::system::error_code ec;
    const std::size_t used = write_in_slices(p, text.data(), text.size(), ec);
    if (!ec && used < text.size()) ec = boost::json::error::extra_data;
    if (ec) throw ValueError("invalid JSON: " + ec.message());
    return p.handler().take();
}

}  // namespace zolto::log::commands::viewcore
