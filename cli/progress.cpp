/*
 * Draws and erases a single status line on standard error. begin_file and advance store what to
 * show and then call draw, which decides by the clock whether to write. clear, also run by the
 * destructor, erases the line only if one is showing.
 */
#include "progress.h"

#include <unistd.h>

#include <cstdio>
#include <filesystem>

namespace quorl::cli {

namespace {

using Clock = std::chrono::steady_clock;

// No line for work that ends sooner than this, and no redraw more often.
constexpr auto kQuiet = std::chrono::milliseconds{500};
constexpr auto kRedraw = std::chrono::milliseconds{200};

}  // namespace

Progress::Progress(std::string command)
    : command_(std::move(command)),
      enabled_(::isatty(STDERR_FILENO) == 1),
      started_(Clock::now()) {}

Progress::~Progress() {
    clear();
}

void Progress::begin_file(std::size_t index, std::size_t count, const std::string& path,
                          std::int64_t size) {
    index_ = index;
    count_ = count;
    name_ = std::filesystem::path(path).filename().string();
    size_ = size;
    position_ = 0;
    draw(false);
}

void Progress::advance(std::int64_t position) {
    position_ = position;
    draw(false);
}

void Progress::draw(bool force) {
    if (!enabled_) {
        return;
    }
    const auto now = Clock::now();
    // started_ is set once at construction, so the quiet time covers the whole run and not each
    // file. After clear, shown_ is false and the next call may redraw at once.
    if (!force && (now - started_ < kQuiet || (shown_ && now - drawn_ < kRedraw))) {
        return;
    }
    drawn_ = now;
    shown_ = true;
    char percent[16] = "";
    // Sizes of 0 or -1 leave the percentage out, which also avoids a division by zero.
    if (size_ > 0) {
        std::snprintf(
            percent, sizeof percent, " %3d%%",
            static_cast<int>(100.0 * static_cast<double>(position_) / static_cast<double>(size_)));
    }
    // \r and "erase to the end of the line": each drawing replaces the last.
    std::fprintf(stderr, "\r%s: [%zu/%zu] %s%s\x1b[K", command_.c_str(), index_ + 1, count_,
                 name_.c_str(), percent);
    std::fflush(stderr);
}

void Progress::clear() {
    if (shown_) {
        std::fputs("\r\x1b[K", stderr);
        std::fflush(stderr);
        shown_ = false;
    }
}

}  // namespace quorl::cli
