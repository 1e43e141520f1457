#include "fonts.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/case_name.h"
#include "support/temp_dir.h"
#include "viewer/headless_imgui.h"

namespace {

using quorl::app::builtin_fonts;
using quorl::app::BuiltinFont;
using quorl::app::load_fonts;

bool covered(const ImWchar* ranges, unsigned first, unsigned last) {
    for (unsigned c = first; c <= last; ++c) {
        bool found = false;
        for (const ImWchar* r = ranges; r[0] != 0; r += 2) {
            found = found || (c >= r[0] && c <= r[1]);
        }
        if (!found) {
            return false;
        }
    }
    return true;
}

// The compiled-in arrays are the font files byte for byte, in the table's order.
TEST(BuiltinFonts, AreTheDejaVuFilesByteForByte) {
    const auto table = builtin_fonts();
    ASSERT_EQ(table.size(), 2u);
    EXPECT_STREQ(table[0].name, "DejaVuSans");
    EXPECT_STREQ(table[1].name, "DejaVuSansMono");
    const std::string files[] = {QUORL_TEST_FONT_SANS, QUORL_TEST_FONT_MONO};
    for (std::size_t i = 0; i < 2; ++i) {
        const std::vector<std::uint8_t> expected = quorl::testing::read_bytes(files[i]);
        ASSERT_FALSE(expected.empty()) << files[i];
        ASSERT_EQ(table[i].size, expected.size()) << table[i].name;
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), table[i].data)) << table[i].name;
    }
}

TEST(GlyphRanges, CoverLatinPunctuationArrowsOperatorsAndShapesOnly) {
    quorl::testing::HeadlessImGui gui;
    const ImWchar* ranges = quorl::app::glyph_ranges(*gui.io().Fonts);
    EXPECT_TRUE(covered(ranges, 0x0020, 0x00FF));
    EXPECT_TRUE(covered(ranges, 0x2010, 0x205E));  // em dash, bullets
    EXPECT_TRUE(covered(ranges, 0x2190, 0x21FF));  // arrows
    EXPECT_TRUE(covered(ranges, 0x2200, 0x22FF));  // mathematical operators
    EXPECT_TRUE(covered(ranges, 0x25A0, 0x25FF));  // geometric shapes
    EXPECT_FALSE(covered(ranges, 0x0100, 0x0100));
    EXPECT_FALSE(covered(ranges, 0x2060, 0x2060));
    EXPECT_FALSE(covered(ranges, 0x2300, 0x2300));
    // Built once: the atlas keeps the pointer for as long as the fonts live.
    EXPECT_EQ(quorl::app::glyph_ranges(*gui.io().Fonts), ranges);
}

// The fonts in use after a frame, found back by name.
struct AddedFont {
    std::string name;
    float size;
};

std::vector<AddedFont> added_fonts(ImFontAtlas& atlas) {
    std::vector<AddedFont> fonts;
    for (ImFont* font : atlas.Fonts) {
        fonts.push_back({font->Sources.Size > 0 ? font->Sources[0]->Name : "", font->LegacySize});
    }
    return fonts;
}

struct TableCase {
    std::string what;
    std::vector<int> rows;           // indices into the built-in table
    std::vector<std::string> names;  // fonts added, the default one first
    std::vector<float> sizes;
};

class LoadFonts : public ::testing::TestWithParam<TableCase> {};

TEST_P(LoadFonts, AddsTheUiFontFirstThenTheMonospacedOne) {
    const TableCase& c = GetParam();
    std::vector<BuiltinFont> table;
    for (int row : c.rows) {
        table.push_back(builtin_fonts()[static_cast<std::size_t>(row)]);
    }

    quorl::testing::HeadlessImGui gui;
    ImFontAtlas& atlas = *gui.io().Fonts;
    const quorl::app::Fonts fonts = load_fonts(atlas, table);
    // A frame builds the atlas and draws text with characters beyond Latin-1.
    ImFont* used = nullptr;
    float used_size = 0.0f;
    gui.frame([&] {
        used = ImGui::GetFont();
        used_size = ImGui::GetFontSize();
        ImGui::Begin("fonts");
        ImGui::TextUnformatted("jitter — 1.00 ms ± 0.1 → ■");
        ImGui::End();
    });

    const std::vector<AddedFont> added = added_fonts(atlas);
    ASSERT_EQ(added.size(), c.names.size());
    for (std::size_t i = 0; i < added.size(); ++i) {
        EXPECT_EQ(added[i].name, c.names[i]) << i;
        EXPECT_EQ(added[i].size, c.sizes[i]) << i;
    }
    EXPECT_EQ(fonts.ui != nullptr, c.names.front() != "DejaVuSansMono");
    EXPECT_EQ(fonts.mono != nullptr,
              std::find(c.names.begin(), c.names.end(), "DejaVuSansMono") != c.names.end());
    // The font added first is the one text is drawn with.
    EXPECT_EQ(used, atlas.Fonts[0]);
    EXPECT_EQ(used_size, c.sizes.front());
    if (fonts.ui != nullptr) {
        EXPECT_EQ(used, fonts.ui);
    }
    // The arrays are static: an atlas told that it owns them would keep the pointer and free
    // it when destroyed; told that it does not, Dear ImGui 1.92 works on a copy of its own.
    for (ImFontConfig& source : atlas.Sources) {
        for (const BuiltinFont& font : table) {
            EXPECT_NE(source.FontData, static_cast<const void*>(font.data)) << source.Name;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Tables, LoadFonts,
    ::testing::Values(
        TableCase{"both fonts", {0, 1}, {"DejaVuSans", "DejaVuSansMono"}, {16.0f, 14.0f}},
        TableCase{
            "monospaced listed first", {1, 0}, {"DejaVuSans", "DejaVuSansMono"}, {16.0f, 14.0f}},
        TableCase{"only the monospaced font", {1}, {"DejaVuSansMono"}, {14.0f}},
        TableCase{"only the proportional font", {0}, {"DejaVuSans"}, {16.0f}},
        TableCase{"no font", {}, {"ProggyClean.ttf"}, {13.0f}}),
    quorl::testing::NameFromWhat());

}  // namespace
