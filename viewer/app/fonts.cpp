#include "fonts.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <vector>

// Generated at build time from the DejaVu TrueType files (cmake/QuorlFonts.cmake).
extern const unsigned char quorl_font_dejavu_sans[];
extern const std::size_t quorl_font_dejavu_sans_size;
extern const unsigned char quorl_font_dejavu_sans_mono[];
extern const std::size_t quorl_font_dejavu_sans_mono_size;

namespace quorl::app {
namespace {

constexpr float kUiFontPixels = 16.0f;
constexpr float kMonoFontPixels = 14.0f;

const BuiltinFont* find_font(std::span<const BuiltinFont> table, bool mono) {
    for (const BuiltinFont& font : table) {
        if ((std::strstr(font.name, "Mono") != nullptr) == mono) {
            return &font;
        }
    }
    return nullptr;
}

ImFont* add_font(ImFontAtlas& atlas, const BuiltinFont& font, float pixels) {
    ImFontConfig config;
    // The arrays are static and read-only: the atlas must neither free nor change them.
    config.FontDataOwnedByAtlas = false;
    config.GlyphRanges = glyph_ranges(atlas);
    std::snprintf(config.Name, sizeof(config.Name), "%s", font.name);
    return atlas.AddFontFromMemoryTTF(const_cast<unsigned char*>(font.data),
                                      static_cast<int>(font.size), pixels, &config);
}

}  // namespace

std::span<const BuiltinFont> builtin_fonts() {
    // Built on first use: the sizes are constants of another translation unit.
    static const std::array<BuiltinFont, 2> table{{
        {"DejaVuSans", quorl_font_dejavu_sans, quorl_font_dejavu_sans_size},
        {"DejaVuSansMono", quorl_font_dejavu_sans_mono, quorl_font_dejavu_sans_mono_size},
    }};
    return table;
}

const ImWchar* glyph_ranges(ImFontAtlas& atlas) {
    static const std::vector<ImWchar> ranges = [&atlas] {
        // Em dash and bullets, arrows, mathematical operators, geometric shapes.
        static const ImWchar extra[] = {
            0x2010, 0x205E, 0x2190, 0x21FF, 0x2200, 0x22FF, 0x25A0, 0x25FF, 0,
        };
        ImFontGlyphRangesBuilder builder;
        builder.AddRanges(atlas.GetGlyphRangesDefault());
        builder.AddRanges(extra);
        ImVector<ImWchar> built;
        builder.BuildRanges(&built);
        return std::vector<ImWchar>(built.begin(), built.end());
    }();
    return ranges.data();
}

Fonts load_fonts(ImFontAtlas& atlas, std::span<const BuiltinFont> table) {
    const BuiltinFont* ui = find_font(table, false);
    const BuiltinFont* mono = find_font(table, true);
    Fonts fonts;
    if (ui == nullptr && mono == nullptr) {
        fonts.ui = atlas.AddFontDefault();
        return fonts;
    }
    // The first font added is the default one.
    if (ui != nullptr) {
        fonts.ui = add_font(atlas, *ui, kUiFontPixels);
    }
    if (mono != nullptr) {
        fonts.mono = add_font(atlas, *mono, kMonoFontPixels);
    }
    return fonts;
}

}  // namespace quorl::app
