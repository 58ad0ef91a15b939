/*
 * Defines the ANSI SGR escape text of each style and colour and keeps static member tables for
 * lookup by name. It also paints messages with these escapes and stores the result in a record's
 * "coloured_message" field. applyRecordColour reads the record's "colour", "bg_colour" and "style"
 * fields, upper-cases them and looks them up in those tables before painting. applyLevelColour
 * instead picks a brush from a level table.
 */
#include "zolto/log/colour/colour.hpp"

#include <array>

#include "facility/text/text.hpp"

namespace zolto::log::colour {

#define ESC "\x1b"

const Style Style::BOLD{"BOLD", ESC "[1m"};
const Style Style::LIGHT{"LIGHT", ESC "[2m"};
const Style Style::RESET{"RESET", ESC "[0m" ESC "[39m"};

// The base digit is stringized into the sequence: RED with base 3 becomes ESC "[" "3" "1m", that
// is "\x1b[31m", and with base 4 it becomes "\x1b[41m".
#define COLOUR_MEMBERS(T, base)                                                                                   \
    const T T::BLACK{"BLACK", ESC "[" #base "0m"};                                                              \
    const T T::RED{"RED", ESC "[" #base "1m"};                                                                  \
    const T T::GREEN{"GREEN", ESC "[" #base "2m"};                                                              \
    const T T::YELLOW{"YELLOW", ESC "[" #base "3m"};                                                            \
    const T T::BLUE{"BLUE", ESC "[" #base "4m"};                                                                \
    const T T::MAGENTA{"MAGENTA", ESC "[" #base "5m"};                                                          \
    const T T::CYAN{"CYAN", ESC "[" #base "6m"};                                                                \
    const T T::WHITE{"WHITE", ESC "[" #base "7m"};

COLOUR_MEMBERS(FgColour, 3)
COLOUR_MEMBERS(BgColour, 4)

const FgColour FgColour::BRIGHT_BLACK{"BRIGHT_BLACK", ESC "[90m"};
const FgColour FgColour::BRIGHT_RED{"BRIGHT_RED", ESC "[91m"};
const FgColour FgColour::BRIGHT_GREEN{"BRIGHT_GREEN", ESC "[92m"};
const FgColour FgColour::BRIGHT_YELLOW{"BRIGHT_YELLOW", ESC "[93m"};
const FgColour FgColour::BRIGHT_BLUE{"BRIGHT_BLUE", ESC "[94m"};
const FgColour FgColour::BRIGHT_MAGENTA{"BRIGHT_MAGENTA", ESC "[95m"};
const FgColour FgColour::BRIGHT_CYAN{"BRIGHT_CYAN", ESC "[96m"};
const FgColour FgColour::BRIGHT_WHITE{"BRIGHT_WHITE", ESC "[97m"};

// The bright colours use codes 90–97 (foreground) and 100–107 (background), which a one-digit base
// cannot produce, so they are written out.
const BgColour BgColour::BRIGHT_BLACK{"BRIGHT_BLACK", ESC "[100m"};
const BgColour BgColour::BRIGHT_RED{"BRIGHT_RED", ESC "[101m"};
const BgColour BgColour::BRIGHT_GREEN{"BRIGHT_GREEN", ESC "[102m"};
const BgColour BgColour::BRIGHT_YELLOW{"BRIGHT_YELLOW", ESC "[103m"};
const BgColour BgColour::BRIGHT_BLUE{"BRIGHT_BLUE", ESC "[104m"};
const BgColour BgColour::BRIGHT_MAGENTA{"BRIGHT_MAGENTA", ESC "[105m"};
const BgColour BgColour::BRIGHT_CYAN{"BRIGHT_CYAN", ESC "[106m"};
const BgColour BgColour::BRIGHT_WHITE{"BRIGHT_WHITE", ESC "[107m"};

#undef COLOUR_MEMBERS
#undef ESC

namespace {

// A linear, case-sensitive scan over at most sixteen entries; a name matching no member gives
// nullptr.
template <typename T, size_t N>
const T* lookup(const std::array<const T*, N>& members, std::string_view name) {
    for (const T* m : members)
        if (m->name() == name) return m;
    return nullptr;
}

// Declaration order: the eight plain members, then the eight bright ones. members() exposes this
// order.
#define SIXTEEN(T)                                                                                                \
    &T::BLACK, &T::RED, &T::GREEN, &T::YELLOW, &T::BLUE, &T::MAGENTA, &T::CYAN, &T::WHITE, &T::BRIGHT_BLACK,     \
        &T::BRIGHT_RED, &T::BRIGHT_GREEN, &T::BRIGHT_YELLOW, &T::BRIGHT_BLUE, &T::BRIGHT_MAGENTA, &T::BRIGHT_CYAN, \
        &T::BRIGHT_WHITE

// Function-local statics are built on first call with thread-safe initialisation. The spans
// returned by members() point into them and stay valid afterwards.
const std::array<const Style*, 3>& styleMembers() {
    static const std::array<const Style*, 3> m{&Style::BOLD, &Style::LIGHT, &Style::RESET};
    return m;
}
const std::array<const FgColour*, 16>& fgMembers() {
    static const std::array<const FgColour*, 16> m{SIXTEEN(FgColour)};
    return m;
}
const std::array<const BgColour*, 16>& bgMembers() {
    static const std::array<const BgColour*, 16> m{SIXTEEN(BgColour)};
    return m;
}
#undef SIXTEEN

// The member named by a record field, upper-cased; "null" when the field is
// absent, which names no member.
template <typename T>
const T* fromField(const logging::LogRecord& record, std::string_view key, const T* (*by_name)(std::string_view)) {
    // An absent field and a text naming no member both give nullptr. Only a non-text value throws.
    // For example, "bright_red" becomes "BRIGHT_RED" and resolves to &FgColour::BRIGHT_RED.
    const logging::Value* v = record.find(key);
    if (!v) return nullptr;
    const auto* s = std::get_if<std::string>(v);
    if (!s) throw logging::FormatError("record field '" + std::string(key) + "' is not text");
    return by_name(facility::text::upper(*s));
}

}  // namespace

std::span<const Style* const> Style::members() { return styleMembers(); }
std::span<const FgColour* const> FgColour::members() { return fgMembers(); }
std::span<const BgColour* const> BgColour::members() { return bgMembers(); }
const Style* Style::byName(std::string_view name) { return lookup(styleMembers(), name); }
const FgColour* FgColour::byName(std::string_view name) { return lookup(fgMembers(), name); }
const BgColour* BgColour::byName(std::string_view name) { return lookup(bgMembers(), name); }

std::string Palette::apply(std::string_view msg) const {
    std::string out;
    // Reserves the exact final length, so the three appends need a single allocation.
    out.reserve(value_.size() + msg.size() + Style::RESET.value().size());
    out.append(value_).append(msg).append(Style::RESET.value());
    return out;
}

// Null entries are skipped, so an all-null list gives an empty string.
std::string Palette::mix(std::span<const Palette* const> colours) {
    std::string out;
    for (const Palette* c : colours)
        if (c) out.append(c->value());
    return out;
}

std::string Palette::mix(std::initializer_list<const Palette*> colours) {
    return mix(std::span<const Palette* const>(colours.begin(), colours.size()));
}

// When every entry is null, msg comes back as it is with no RESET appended. For example, {nullptr,
// &BgColour::BLUE, nullptr} gives "\x1b[44m" + msg + RESET.
std::string Palette::paint(std::string_view msg, std::span<const Palette* const> colours) {
    std::string prefix = mix(colours);
    bool any = false;
    for (const Palette* c : colours) any = any || c != nullptr;
    if (!any) return std::string(msg);
    prefix.append(msg).append(Style::RESET.value());
    return prefix;
}

std::string Palette::paint(std::string_view msg, std::initializer_list<const Palette*> colours) {
    return paint(msg, std::span<const Palette* const>(colours.begin(), colours.size()));
}

const LevelMap& defaultLevelMap() {
    // Allocated and never freed, so the returned reference stays valid even during static
    // destruction. Table order decides which entry applyLevelColour takes.
    static const LevelMap* map = new LevelMap{
        {logging::DEBUG, [](std::string_view m) { return FgColour::CYAN.apply(m); }},
        {logging::WARNING, [](std::string_view m) { return FgColour::YELLOW.apply(m); }},
        {logging::ERROR, [](std::string_view m) { return FgColour::RED.apply(m); }},
        {logging::CRITICAL, [](std::string_view m) { return Palette::paint(m, {&Style::BOLD, &FgColour::RED}); }},
    };
    return *map;
}

bool applyRecordColour(logging::LogRecord& record) {
    // All three lookups run before anything is set, so a non-text field throws and leaves
    // "coloured_message" untouched. The escape order is foreground, background, then style.
    const Palette* fg = fromField<FgColour>(record, "colour", &FgColour::byName);
    const Palette* bg = fromField<BgColour>(record, "bg_colour", &BgColour::byName);
    const Palette* st = fromField<Style>(record, "style", &Style::byName);
    // Always set, even when no field named a member; then it holds the plain message.
    record.set("coloured_message", Palette::paint(record.message, {fg, bg, st}));
    return fg || bg || st;
}

bool applyLevelColour(logging::LogRecord& record, const LevelMap& map) {
    // The first entry whose level equals levelno exactly wins. A level between table entries, such
    // as 25, matches none and leaves the record unchanged.
    for (const auto& [level, brush] : map) {
        if (level == record.levelno) {
            record.set("coloured_message", brush(record.message));
            return true;
        }
    }
    return false;
}

}  // namespace zolto::log::colour
