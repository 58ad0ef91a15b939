// Terminal colours of the logging half: the palettes of ANSI SGR sequences
// (`Style`, `FgColour`, `BgColour`, sharing `Palette`) and the two formatter
// layers that store a coloured copy of a record's message in its field
// "coloured_message". The VarnoLog formatters stack these layers on their
// plain formatters (a layer is a class template over its base formatter).
// Constant tables only; formatMessage changes only the record it is given.
#pragma once

#include <functional>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "facility/logging/logging.hpp"

namespace zolto::log::colour {

namespace logging = facility::logging;

// One member of a palette: its name and its escape text. An absent colour is
// a null pointer.
class Palette {
public:
    constexpr Palette(std::string_view name, std::string_view value) : name_(name), value_(value) {}
    constexpr std::string_view name() const { return name_; }
    constexpr std::string_view value() const { return value_; }
    // value, msg, Style::RESET.
    std::string apply(std::string_view msg) const;
    // The values of the present colours, in the order given.
    static std::string mix(std::initializer_list<const Palette*> colours);
    static std::string mix(std::span<const Palette* const> colours);
    // mix(colours), msg, RESET; msg unchanged when no colour is present.
    static std::string paint(std::string_view msg, std::initializer_list<const Palette*> colours);
    static std::string paint(std::string_view msg, std::span<const Palette* const> colours);

private:
    std::string_view name_;
    std::string_view value_;
};

// Each palette: its members in declaration order and a lookup by exact name.
struct Style : Palette {
    using Palette::Palette;
    static const Style BOLD, LIGHT, RESET;
    static std::span<const Style* const> members();
    static const Style* byName(std::string_view name);
};

struct FgColour : Palette {
    using Palette::Palette;
    static const FgColour BLACK, RED, GREEN, YELLOW, BLUE, MAGENTA, CYAN, WHITE, BRIGHT_BLACK, BRIGHT_RED,
        BRIGHT_GREEN, BRIGHT_YELLOW, BRIGHT_BLUE, BRIGHT_MAGENTA, BRIGHT_CYAN, BRIGHT_WHITE;
    static std::span<const FgColour* const> members();
    static const FgColour* byName(std::string_view name);
};

struct BgColour : Palette {
    using Palette::Palette;
    static const BgColour BLACK, RED, GREEN, YELLOW, BLUE, MAGENTA, CYAN, WHITE, BRIGHT_BLACK, BRIGHT_RED,
        BRIGHT_GREEN, BRIGHT_YELLOW, BRIGHT_BLUE, BRIGHT_MAGENTA, BRIGHT_CYAN, BRIGHT_WHITE;
    static std::span<const BgColour* const> members();
    static const BgColour* byName(std::string_view name);
};

// A brush turns a message into coloured text.
using Brush = std::function<std::string(std::string_view)>;
// Level number to brush, in table order.
using LevelMap = std::vector<std::pair<int, Brush>>;

// DEBUG cyan, WARNING yellow, ERROR red, CRITICAL bold red.
const LevelMap& defaultLevelMap();

// The colour step by the record's own "colour", "bg_colour" and "style"
// fields: always sets "coloured_message"; true when one of them named a
// member. Throws logging::FormatError when one of them is not text.
bool applyRecordColour(logging::LogRecord& record);
// Colours "message" by the record's level when `map` has an entry for it.
bool applyLevelColour(logging::LogRecord& record, const LevelMap& map);

template <typename Base = logging::Formatter>
class ColourizingFormatterT : public Base {
public:
    using Base::Base;
    std::string formatMessage(logging::LogRecord& record) override {
        _apply_colour(record);
        return Base::formatMessage(record);
    }
    virtual bool _apply_colour(logging::LogRecord& record) { return applyRecordColour(record); }
};

template <typename Base = logging::Formatter>
class ColouredLogLevelFormatterT : public ColourizingFormatterT<Base> {
public:
    using ColourizingFormatterT<Base>::ColourizingFormatterT;
    // The class-wide level table; a derived class overrides this to use its own.
    virtual const LevelMap& LEVEL_MAP() const { return defaultLevelMap(); }
    bool _apply_colour(logging::LogRecord& record) override {
        if (ColourizingFormatterT<Base>::_apply_colour(record)) return false;
        return applyLevelColour(record, LEVEL_MAP());
    }
};

using ColourizingFormatter = ColourizingFormatterT<>;
using ColouredLogLevelFormatter = ColouredLogLevelFormatterT<>;

}  // namespace zolto::log::colour
