#pragma once

#include <string>
#include <system_error>
#include <vector>

namespace quorl::app {

// An RGB picture, rows from top to bottom, 3 bytes a pixel, no padding.
struct Image {
    int width = 0;
    int height = 0;
    std::vector<unsigned char> rgb;
};

// Reads `width` x `height` pixels of the current OpenGL context's back buffer, where the frame
// was just drawn (before the swap), and turns OpenGL's bottom-up rows into top-down ones.
Image read_back_buffer(int width, int height);

// Reverses the order of the rows.
void flip_rows(Image& image);

// Writes `image` to `path` as a PNG file. Every write is checked, so a full disk or a
// missing folder is an error, not a truncated file reported as written.
std::error_code write_png(const std::string& path, const Image& image);

}  // namespace quorl::app
