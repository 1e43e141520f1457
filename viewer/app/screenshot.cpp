#include "screenshot.h"

#include <GL/gl.h>
#include <fcntl.h>
#include <unistd.h>

#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdlib>

namespace quorl::app {
namespace {

// stb's own deflate never works below its level 5 and took a third of a start-up with
// --screenshot; zlib's fastest level packs a window's flat colours nearly as tightly in a tenth
// of the time. The result is freed by stb with free().
unsigned char* deflate_fast(const unsigned char* data, int size, int* out_size, int /*quality*/) {
    uLongf packed = compressBound(static_cast<uLong>(size));
    auto* out = static_cast<unsigned char*>(std::malloc(packed));
    if (out == nullptr) {
        return nullptr;
    }
    if (compress2(out, &packed, data, static_cast<uLong>(size), Z_BEST_SPEED) != Z_OK) {
        std::free(out);
        return nullptr;
    }
    *out_size = static_cast<int>(packed);
    return out;
}

}  // namespace
}  // namespace quorl::app

#define STBIW_ZLIB_COMPRESS quorl::app::deflate_fast
#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STBI_WRITE_NO_STDIO
#include <stb_image_write.h>

namespace quorl::app {
namespace {

constexpr int kChannels = 3;

void append_bytes(void* context, void* data, int size) {
    auto* out = static_cast<std::vector<unsigned char>*>(context);
    const auto* bytes = static_cast<const unsigned char*>(data);
    out->insert(out->end(), bytes, bytes + size);
}

std::error_code last_error() {
    return {errno, std::system_category()};
}

std::error_code write_all(const std::string& path, const std::vector<unsigned char>& bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
        return last_error();
    }
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t written = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            const std::error_code error =
                written < 0 ? last_error() : std::make_error_code(std::errc::io_error);
            ::close(fd);
            return error;
        }
        done += static_cast<std::size_t>(written);
    }
    // Some file systems report a failed write only at close.
    if (::close(fd) != 0) {
        return last_error();
    }
    return {};
}

}  // namespace

Image read_back_buffer(int width, int height) {
    Image image;
    if (width <= 0 || height <= 0) {
        return image;
    }
    image.width = width;
    image.height = height;
    image.rgb.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) *
                     kChannels);
    glReadBuffer(GL_BACK);
    // Rows of 3-byte pixels are not 4-byte aligned in general.
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadPixels(0, 0, width, height, GL_RGB, GL_UNSIGNED_BYTE, image.rgb.data());
    flip_rows(image);
    return image;
}

void flip_rows(Image& image) {
    const std::size_t stride = static_cast<std::size_t>(image.width) * kChannels;
    for (int top = 0, bottom = image.height - 1; top < bottom; ++top, --bottom) {
        auto a =
            image.rgb.begin() + static_cast<std::ptrdiff_t>(stride * static_cast<std::size_t>(top));
        auto b = image.rgb.begin() +
                 static_cast<std::ptrdiff_t>(stride * static_cast<std::size_t>(bottom));
        std::swap_ranges(a, a + static_cast<std::ptrdiff_t>(stride), b);
    }
}

std::error_code write_png(const std::string& path, const Image& image) {
    const std::size_t expected = static_cast<std::size_t>(std::max(image.width, 0)) *
                                 static_cast<std::size_t>(std::max(image.height, 0)) * kChannels;
    if (image.width <= 0 || image.height <= 0 || image.rgb.size() != expected) {
        return std::make_error_code(std::errc::invalid_argument);
    }
    // Each row as its difference from the row above: a window's flat panels and vertical
    // edges become zeros, and the file is as small as with stb trying all five filters on
    // every row, in a third of the time.
    constexpr int kFilterUp = 2;
    stbi_write_force_png_filter = kFilterUp;
    std::vector<unsigned char> png;
    if (stbi_write_png_to_func(append_bytes, &png, image.width, image.height, kChannels,
                               image.rgb.data(), image.width * kChannels) == 0) {
        return std::make_error_code(std::errc::not_enough_memory);
    }
    return write_all(path, png);
}

}  // namespace quorl::app
