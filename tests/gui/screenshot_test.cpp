/*
 * Checks that flipping an image reverses its rows and that a written PNG decodes to the pixels it
 * was made from. Pictures are generated by two deterministic helpers, so each expected value can
 * be computed without stored image files. The write tests use a temporary folder of their own and
 * read the result back with stb_image, a decoder independent of the writing call. Failed writes
 * are judged by the error code returned.
 */
#include "screenshot.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#define STB_IMAGE_IMPLEMENTATION
#include <stb_image.h>

#include "support/case_name.h"
#include "support/temp_dir.h"

namespace {

using quorl::app::Image;

// Every pixel different: red counts columns, green rows, blue tells them apart further.
Image gradient(int width, int height) {
    Image image{width, height, {}};
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            // Values beyond 255 wrap in the cast: column 26 gives 260, stored as 4. The 3-pixel
            // and 7-pixel wide pictures stay below that.
            image.rgb.push_back(static_cast<unsigned char>(x * 10));
            image.rgb.push_back(static_cast<unsigned char>(y * 20));
            image.rgb.push_back(static_cast<unsigned char>(x + y * width));
        }
    }
    return image;
}

class FlipRows : public ::testing::TestWithParam<int> {};

TEST_P(FlipRows, ReversesTheRowsAndKeepsEachRowIntact) {
    const int height = GetParam();
    const Image original = gradient(3, height);
    Image flipped = original;
    quorl::app::flip_rows(flipped);
    // Three pixels of three bytes each, without padding between rows.
    const std::size_t stride = 3 * 3;
    for (int y = 0; y < height; ++y) {
        // Output row y must equal input row height - 1 - y. With height 3, row 0 is compared with
        // the nine bytes from offset 9 * 2 = 18.
        const auto want =
            original.rgb.begin() +
            static_cast<std::ptrdiff_t>(stride * static_cast<std::size_t>(height - 1 - y));
        EXPECT_TRUE(std::equal(want, want + static_cast<std::ptrdiff_t>(stride),
                               flipped.rgb.begin() + static_cast<std::ptrdiff_t>(
                                                         stride * static_cast<std::size_t>(y))))
            << "row " << y;
    }
}

// A single row must stay as it is, an odd height keeps its middle row in place, and even heights
// have no middle row.
INSTANTIATE_TEST_SUITE_P(Heights, FlipRows, ::testing::Values(1, 2, 3, 8));

// What a screenshot holds: flat panels, thin lines and a noisy band, window-sized, so that
// the compressed data spans many deflate blocks.
Image window_like(int width, int height) {
    Image image{width, height, {}};
    // At 1280 by 800 this is 3,072,000 bytes; a stored deflate block holds at most 65,535.
    image.rgb.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 3);
    unsigned state = 12345;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            unsigned char* pixel =
                &image.rgb[(static_cast<std::size_t>(y) * static_cast<std::size_t>(width) +
                            static_cast<std::size_t>(x)) *
                           3];
            // For 1280 by 800 the panel covers columns 161 to 1279 and rows 81 to 719.
            const bool panel = x > width / 8 && y > height / 10 && y < height - height / 10;
            pixel[0] = panel ? 0x25 : 0x0f;
            pixel[1] = panel ? 0x37 : 0x0f;
            pixel[2] = panel ? 0xc1 : 0x0f;
            if (panel && (x * 7 + y * 3) % 97 == 0) {
                pixel[0] = 0xff;  // a line across the panel
            }
            if (y > height / 2 && y < height / 2 + 40) {
                // The fixed seed makes the noise the same on every run, and unsigned overflow
                // wraps by definition. The band crosses the full width, 39 rows high, and changes
                // green only.
                state = state * 1103515245u + 12345u;
                pixel[1] = static_cast<unsigned char>(state >> 24);
            }
        }
    }
    return image;
}

struct RoundTrip {
    const char* what;
    Image image;
    // GoogleTest finds this by argument-dependent lookup and prints the name instead of the
    // object's raw bytes.
    friend void PrintTo(const RoundTrip& trip, std::ostream* out) { *out << trip.what; }
};

class WritePngRoundTrip : public ::testing::TestWithParam<RoundTrip> {};

TEST_P(WritePngRoundTrip, WritesAPngThatDecodesToTheSamePixels) {
    quorl::testing::TempDir dir;
    const Image& image = GetParam().image;
    const std::string path = dir.file("shot.png");
    // An error code converts to true when it holds an error, so false means the file was written.
    ASSERT_FALSE(quorl::app::write_png(path, image));

    int width = 0;
    int height = 0;
    int channels = 0;
    unsigned char* pixels = stbi_load(path.c_str(), &width, &height, &channels, 3);
    ASSERT_NE(pixels, nullptr) << stbi_failure_reason();
    EXPECT_EQ(width, image.width);
    EXPECT_EQ(height, image.height);
    // stb_image reports the channels stored in the file, not the three requested above, so an
    // added alpha channel would show here.
    EXPECT_EQ(channels, 3);
    EXPECT_TRUE(std::equal(image.rgb.begin(), image.rgb.end(), pixels));
    stbi_image_free(pixels);
}

INSTANTIATE_TEST_SUITE_P(Images, WritePngRoundTrip,
                         ::testing::Values(RoundTrip{"gradient", gradient(7, 5)},
                                           RoundTrip{"one pixel", gradient(1, 1)},
                                           RoundTrip{"window", window_like(1280, 800)}),
                         quorl::testing::NameFromWhat{});

TEST(WritePng, ReplacesAnOlderFile) {
    quorl::testing::TempDir dir;
    const std::string path = dir.file("shot.png");
    ASSERT_FALSE(quorl::app::write_png(path, gradient(40, 40)));
    // The second picture is smaller, so the width read below tells which of the two the file
    // holds.
    ASSERT_FALSE(quorl::app::write_png(path, gradient(2, 2)));
    int width = 0;
    int height = 0;
    int channels = 0;
    ASSERT_TRUE(stbi_info(path.c_str(), &width, &height, &channels));
    EXPECT_EQ(width, 2);
}

struct FailureCase {
    std::string what;
    std::string path;  // relative to a fresh temporary folder unless absolute
    Image image;
    std::errc expected;
};

class WritePngFailure : public ::testing::TestWithParam<FailureCase> {};

// A picture that was not written must never be reported as written.
TEST_P(WritePngFailure, ReportsTheReason) {
    const FailureCase& c = GetParam();
    quorl::testing::TempDir dir;
    const std::string path = c.path.front() == '/' ? c.path : dir.file(c.path);
    const std::error_code error = quorl::app::write_png(path, c.image);
    // Comparing with std::errc goes through the portable error condition, so a system error code
    // with the same meaning matches.
    EXPECT_TRUE(error == c.expected) << error.message();
}

// The device and folder cases fail in the file system, the last two because of the image: 4 by 4
// pixels need 48 bytes and only 10 are given.
INSTANTIATE_TEST_SUITE_P(
    Cases, WritePngFailure,
    ::testing::Values(
        FailureCase{"missing folder", "no/such/folder/shot.png", gradient(4, 4),
                    std::errc::no_such_file_or_directory},
        FailureCase{"full device", "/dev/full", gradient(64, 64), std::errc::no_space_on_device},
        FailureCase{"folder in the way", ".", gradient(4, 4), std::errc::is_a_directory},
        FailureCase{"no pixels", "empty.png", Image{}, std::errc::invalid_argument},
        FailureCase{"fewer bytes than pixels", "short.png",
                    Image{4, 4, std::vector<unsigned char>(10)}, std::errc::invalid_argument}),
    quorl::testing::NameFromWhat());

}  // namespace
