// The warnings facility: filter order and matching, the actions, the display
// hook and the source-line lookup.
#include "facility/warnings/warnings.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <vector>

namespace fw = facility::warnings;
namespace fp = facility::process;

namespace {

// Tests the warnings facility through its process-wide state. Each fixture case first swaps in a
// hook that records every warning passing the filters into `shown`, then sets filters, calls warn
// and inspects the records. TearDown puts the saved filters and hook back afterwards. The last two
// cases use no fixture and call getline and default_showwarning directly on a temporary file and a
// memory stream.
struct Shown {
    std::string message, category, filename;
    int lineno;
    bool has_line;
};

// Saves and restores the facility's process-wide state around each case and
// records what the hook is asked to show.
class WarningsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Both are saved before the hook is replaced, so TearDown can restore them; otherwise a
        // case's set_filters or set_showwarning would carry into later cases.
        saved_filters_ = fw::filters();
        saved_hook_ = fw::showwarning();
        fw::set_showwarning([this](const std::string& m, const fw::Category& c, const std::string& f, int l,
                                   fp::StreamPtr, std::optional<std::string> line) {
            // Only whether a source line was passed is kept, not its text.
            shown.push_back({m, c.name(), f, l, line.has_value()});
        });
    }
    void TearDown() override {
        fw::set_filters(saved_filters_);
        fw::set_showwarning(saved_hook_);
    }
    std::vector<Shown> shown;

private:
    std::vector<fw::Filter> saved_filters_;
    fw::ShowWarning saved_hook_;
};

}  // namespace

// Runs on the filters as SetUp found them: the deprecation from "zolto.thing" is dropped, while
// the one from "__main__" and the UserWarning pass, giving two records in call order.
TEST_F(WarningsTest, DefaultFiltersShowDeprecationOnlyForTheMainScript) {
    fw::warn("old api", fw::DeprecationWarning, "zolto.thing", "a.py", 1);
    fw::warn("old api", fw::DeprecationWarning, "__main__", "b.py", 2);
    fw::warn("careful", fw::UserWarning, "zolto.thing", "c.py", 3);
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[0].message, "old api");
    EXPECT_EQ(shown[0].category, "DeprecationWarning");
    EXPECT_EQ(shown[0].filename, "b.py");
    EXPECT_EQ(shown[0].lineno, 2);
    EXPECT_FALSE(shown[0].has_line);
    EXPECT_EQ(shown[1].category, "UserWarning");
}

TEST_F(WarningsTest, ActionsDecideHowOftenAWarningIsShown) {
    struct Case {
        const char* action;
        size_t shown_of_three_at_one_place;
    } cases[] = {{"default", 1}, {"always", 3}, {"ignore", 0}};
    for (const auto& c : cases) {
        shown.clear();
        // A filter is {action, category, module pattern}; an empty pattern matches any module.
        fw::set_filters({{c.action, &fw::UserWarning, ""}});
        for (int i = 0; i < 3; ++i) fw::warn(std::string("same place ") + c.action, fw::UserWarning, "m", "f.py", 7);
        EXPECT_EQ(shown.size(), c.shown_of_three_at_one_place) << c.action;
    }
    // "default" is per location: another line shows again.
    shown.clear();
    fw::set_filters({{"default", &fw::UserWarning, ""}});
    fw::warn("per place", fw::UserWarning, "m", "f.py", 8);
    fw::warn("per place", fw::UserWarning, "m", "f.py", 9);
    EXPECT_EQ(shown.size(), 2u);
}

TEST_F(WarningsTest, FirstMatchingFilterWinsAndMatchesCategoriesBelowIt) {
    fw::set_filters({{"ignore", &fw::Warning, "quiet\\..*"}, {"always", &fw::Warning, ""}});
    // Both calls' categories fall under fw::Warning, so the first filter also covers categories
    // below its own; only the module pattern decides here.
    fw::warn("a", fw::DeprecationWarning, "quiet.mod", "f", 1);
    fw::warn("b", fw::UserWarning, "loud.mod", "f", 1);
    // "xquiet.mod" contains a match for "quiet\\..*" but is not one whole, so it falls through to
    // the "always" filter.
    fw::warn("c", fw::UserWarning, "xquiet.mod", "f", 1);  // the pattern must match the whole name
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[0].message, "b");
    EXPECT_EQ(shown[1].message, "c");
}

TEST_F(WarningsTest, FilterwarningsPutsTheNewFilterFirstOnce) {
    fw::set_filters({{"ignore", &fw::UserWarning, ""}, {"default", &fw::DeprecationWarning, "x"}});
    fw::filterwarnings("always", fw::DeprecationWarning, "zolto\\..*");
    // The repeated call adds no second copy: the expected list holds the new filter once, in
    // front, with the old ones after it in their order.
    fw::filterwarnings("always", fw::DeprecationWarning, "zolto\\..*");
    std::vector<fw::Filter> expected{{"always", &fw::DeprecationWarning, "zolto\\..*"},
                                     {"ignore", &fw::UserWarning, ""},
                                     {"default", &fw::DeprecationWarning, "x"}};
    EXPECT_EQ(fw::filters(), expected);
}

TEST_F(WarningsTest, BadFiltersAreRefusedAndLeaveTheListAlone) {
    auto before = fw::filters();
    // A bad pattern, an unknown action and a null category each throw, and none of them changes
    // the list.
    EXPECT_THROW(fw::filterwarnings("always", fw::UserWarning, "("), std::invalid_argument);
    EXPECT_THROW(fw::filterwarnings("sometimes", fw::UserWarning, ""), std::invalid_argument);
    EXPECT_THROW(fw::set_filters({{"always", nullptr, ""}}), std::invalid_argument);
    EXPECT_EQ(fw::filters(), before);
}

TEST_F(WarningsTest, ReplacedHookIsCalledFromThenOn) {
    int calls = 0;
    fw::set_filters({{"always", &fw::Warning, ""}});
    fw::set_showwarning([&](auto&&...) { ++calls; });
    fw::warn("x");
    EXPECT_EQ(calls, 1);
    auto hook = fw::showwarning();
    fw::set_oldshowwarning(hook);
    // Only checks that the stored old hook is non-empty after set_oldshowwarning.
    ASSERT_TRUE(fw::_oldshowwarning());
}

TEST(Getline, ReadsOneLineOrGivesEmptyText) {
    // The process id in the name keeps concurrent runs from sharing the file.
    auto path = std::filesystem::temp_directory_path() / ("warnings_getline_" + std::to_string(::getpid()) + ".py");
    {
        std::ofstream out(path);
        out << "first\n    second()\nlast";
    }
    EXPECT_EQ(fw::getline(path, 2), "    second()\n");
    EXPECT_EQ(fw::getline(path, 3), "last\n");
    EXPECT_EQ(fw::getline(path, 4), "");
    EXPECT_EQ(fw::getline(path, 0), "");
    EXPECT_EQ(fw::getline(path.string() + ".missing", 1), "");
    std::filesystem::remove(path);
}

TEST(DefaultShowwarning, WritesTheStandardLayoutToTheGivenStream) {
    auto out = std::make_shared<fp::MemoryStream>();
    // The layout is "file:line: Category: message\n" followed by the source line as given; an
    // empty source line adds nothing.
    fw::default_showwarning("m", fw::UserWarning, "f.py", 3, out, std::string("  call()\n"));
    EXPECT_EQ(out->str(), "f.py:3: UserWarning: m\n  call()\n");
    out->clear();
    fw::default_showwarning("m", fw::UserWarning, "f.py", 3, out, std::string());
    EXPECT_EQ(out->str(), "f.py:3: UserWarning: m\n");
}
