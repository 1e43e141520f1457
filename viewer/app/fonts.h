#pragma once

#include <imgui.h>

#include <cstddef>
#include <span>

namespace quorl::app {

// A TrueType font compiled into the program.
struct BuiltinFont {
    const char* name;
    const unsigned char* data;
    std::size_t size;
};

// The compiled-in fonts, proportional first: "DejaVuSans", then "DejaVuSansMono".
std::span<const BuiltinFont> builtin_fonts();

// Zero-terminated pairs of code points: Dear ImGui's default ranges (as `atlas` gives them)
// plus punctuation, arrows, mathematical operators and geometric shapes. Built on the first
// call, then kept for the process, because font atlases keep pointing at them.
const ImWchar* glyph_ranges(ImFontAtlas& atlas);

// The fonts the viewer draws with; null where the table has no such font.
struct Fonts {
    ImFont* ui = nullptr;    // the default font, 16 pixels
    ImFont* mono = nullptr;  // for numbers that must line up, 14 pixels
};

// Adds the UI font (first font without "Mono" in its name) and then the monospaced one (first
// with "Mono") to the atlas of the current Dear ImGui context, from the static arrays, which
// the atlas does not own. Without either, Dear ImGui's own default font is added.
Fonts load_fonts(ImFontAtlas& atlas, std::span<const BuiltinFont> table = builtin_fonts());

}  // namespace quorl::app
