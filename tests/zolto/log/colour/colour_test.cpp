/*
 * Tests the colour palette and two formatters that put a coloured copy of the record's message
 * into the `coloured_message` field. Records are built by a helper that adds extras as record
 * fields. A table of cases then runs each record through both formatters. `ColourizingFormatter`
 * colours only from the record's own `colour`, `bg_colour` and `style` fields.
 * `ColouredLogLevelFormatter` also falls back to a colour chosen by the level. The last tests
 * check that a non-text field fails and that a derived class's level map is used.
 */
#include "zolto/log/colour/colour.hpp"

#include <gtest/gtest.h>

namespace lg = facility::logging;
using namespace zolto::log::colour;

namespace {

// The closing sequence every painted text ends with, nine bytes long.
const std::string RESET = "\x1b[0m\x1b[39m";

// Sets `message` as well as `msg`, and adds each extra with `set`, so the formatters find
// `colour`, `bg_colour` and `style` as fields of the record.
lg::LogRecord record(int level, std::string message, lg::Extra extra = {}) {
    lg::RecordArgs a;
    a.name = "colour.test";
    a.level = level;
    a.msg = message;
    lg::LogRecord r(a);
    r.message = std::move(message);
    for (auto& [k, v] : extra) r.set(k, v);
    return r;
}

}  // namespace

TEST(Palette, MembersAndOperations) {
    EXPECT_EQ(Style::RESET.value(), RESET);
    EXPECT_EQ(Style::RESET.value().size(), 9u);
    EXPECT_EQ(Style::BOLD.value(), "\x1b[1m");
    EXPECT_EQ(FgColour::BRIGHT_WHITE.value(), "\x1b[97m");
    EXPECT_EQ(BgColour::BRIGHT_BLACK.value(), "\x1b[100m");
    EXPECT_EQ(BgColour::MAGENTA.value(), "\x1b[45m");
    ASSERT_EQ(FgColour::members().size(), 16u);
    EXPECT_EQ(FgColour::members()[8]->name(), "BRIGHT_BLACK");
    EXPECT_EQ(Style::RESET.apply("m"), RESET + "m" + RESET);
    EXPECT_EQ(Palette::mix({}), "");
    // Null entries are skipped and the rest keep the order given.
    EXPECT_EQ(Palette::mix({nullptr, &FgColour::RED, nullptr, &Style::BOLD}), "\x1b[31m\x1b[1m");
    // Nothing to apply leaves the text bare, with no reset appended.
    EXPECT_EQ(Palette::paint("m", {nullptr, nullptr}), "m");
    EXPECT_EQ(Palette::paint("m", {}), "m");
    EXPECT_EQ(Palette::paint("m", {&BgColour::RED}), "\x1b[41mm" + RESET);
}

TEST(ColouringFormatters, RecordColoursAndLevels) {
    struct Case {
        const char* what;
        int level;
        lg::Extra extra;
        std::string by_record;   // ColourizingFormatter
        std::string by_level;    // ColouredLogLevelFormatter
    };
    const std::string m = "msg";
    // The two expectations differ only where the level fallback acts. For example, at WARNING with
    // the unknown name "purple", the record formatter leaves "msg" plain, while the level
    // formatter paints it in the warning colour. WARNING + 5 matches no level in the map, so both
    // leave it plain.
    const Case cases[] = {
        {"no colour at INFO", lg::INFO, {}, m, m},
        {"any letter case", lg::INFO, {{"colour", std::string("Bright_Red")}}, "\x1b[91m" + m + RESET, "\x1b[91m" + m + RESET},
        {"unknown name", lg::INFO, {{"colour", std::string("purple")}}, m, m},
        {"fixed order fg bg style",
         lg::INFO,
         {{"style", std::string("bold")}, {"bg_colour", std::string("red")}, {"colour", std::string("white")}},
         "\x1b[37m\x1b[41m\x1b[1m" + m + RESET,
         "\x1b[37m\x1b[41m\x1b[1m" + m + RESET},
        {"style only", lg::INFO, {{"style", std::string("bold")}}, "\x1b[1m" + m + RESET, "\x1b[1m" + m + RESET},
        {"leading blank", lg::INFO, {{"colour", std::string(" red")}}, m, m},
        // Upper case is Unicode's: a dotless i and a long s become I and S.
        {"unicode upper case", lg::INFO, {{"colour", std::string("wh\xc4\xb1te")}, {"style", std::string("re\xc5\xbf" "et")}},
         "\x1b[37m\x1b[0m\x1b[39m" + m + RESET, "\x1b[37m\x1b[0m\x1b[39m" + m + RESET},
        {"own colour beats level", lg::WARNING, {{"colour", std::string("green")}}, "\x1b[32m" + m + RESET, "\x1b[32m" + m + RESET},
        {"unknown colour falls to level", lg::WARNING, {{"colour", std::string("purple")}}, m, "\x1b[33m" + m + RESET},
        {"critical", lg::CRITICAL, {}, m, "\x1b[1m\x1b[31m" + m + RESET},
        {"error", lg::ERROR, {}, m, "\x1b[31m" + m + RESET},
        {"level between levels", lg::WARNING + 5, {}, m, m},
    };
    for (const auto& c : cases) {
        ColourizingFormatter plain("%(coloured_message)s");
        ColouredLogLevelFormatter level("%(coloured_message)s");
        // Each formatter gets a record of its own, so the field one formatter adds cannot feed the
        // other.
        auto r1 = record(c.level, m, c.extra);
        EXPECT_EQ(plain.formatMessage(r1), c.by_record) << c.what;
        auto r2 = record(c.level, m, c.extra);
        EXPECT_EQ(level.formatMessage(r2), c.by_level) << c.what;
        // A second run starts again from the message.
        EXPECT_EQ(level.formatMessage(r2), c.by_level) << c.what;
        // Colouring writes only `coloured_message`; the message itself stays as it was.
        EXPECT_EQ(r2.message, m);
    }
    ColouredLogLevelFormatter level("%(coloured_message)s");
    auto empty = record(lg::DEBUG, "");
    // An empty message still gets its level's colour and the reset; empty text is not skipped.
    EXPECT_EQ(level.formatMessage(empty), "\x1b[36m" + RESET);
}

TEST(ColouringFormatters, NonTextColourFieldFails) {
    ColourizingFormatter f("%(coloured_message)s");
    auto r = record(lg::INFO, "m", {{"style", std::int64_t{1}}});
    EXPECT_THROW(f.formatMessage(r), lg::FormatError);
    // On failure no partly built `coloured_message` is left on the record.
    EXPECT_FALSE(r.has("coloured_message"));
}

TEST(ColouringFormatters, DerivedLevelMapIsUsed) {
    // The derived map replaces the base map rather than adding to it. INFO turns blue, and
    // WARNING, which the base map colours, comes out plain.
    struct Custom : ColouredLogLevelFormatter {
        using ColouredLogLevelFormatter::ColouredLogLevelFormatter;
        const LevelMap& LEVEL_MAP() const override {
            static const LevelMap map{{lg::INFO, [](std::string_view s) { return FgColour::BLUE.apply(s); }}};
            return map;
        }
    };
    Custom f("%(coloured_message)s");
    auto info = record(lg::INFO, "m");
    EXPECT_EQ(f.formatMessage(info), "\x1b[34mm" + RESET);
    auto warn = record(lg::WARNING, "m");
    EXPECT_EQ(f.formatMessage(warn), "m");
}
