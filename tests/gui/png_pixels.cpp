// Decodes a PNG file for the end-to-end tests and prints it to standard output as a binary
// PPM (P6): a header "P6\n<width> <height>\n255\n", then the RGB bytes, rows top to bottom.
// Usage: gui_png_pixels FILE.png. Exit status 1 when the file cannot be decoded.
#define STB_IMAGE_IMPLEMENTATION
#include <stb_image.h>

#include <cstdio>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s FILE.png\n", argv[0]);
        return 2;
    }
    int width = 0;
    int height = 0;
    int channels = 0;
    unsigned char* pixels = stbi_load(argv[1], &width, &height, &channels, 3);
    if (pixels == nullptr) {
        std::fprintf(stderr, "%s: %s\n", argv[1], stbi_failure_reason());
        return 1;
    }
    std::printf("P6\n%d %d\n255\n", width, height);
    const auto bytes = static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 3;
    const bool written = std::fwrite(pixels, 1, bytes, stdout) == bytes;
    stbi_image_free(pixels);
    return written && std::fflush(stdout) == 0 ? 0 : 1;
}
