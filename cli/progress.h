#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace quorl::cli {

// A one-line progress display on standard error for work over many or long recordings:
// "quorl stats: [2/5] run.tick 45%", redrawn in place a few times a second. Silent when
// standard error is not a terminal (a pipe, a CI log), and until the work has taken a moment,
// so that quick runs print nothing extra. Used by the main thread only.
class Progress {
  public:
    // `command` prefixes the line.
    explicit Progress(std::string command);
    ~Progress();
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    // Work on file `index` (from 0) of `count` begins; `size` in bytes, -1 when unknown.
    void begin_file(std::size_t index, std::size_t count, const std::string& path,
                    std::int64_t size);
    // The file position reached in the current file.
    void advance(std::int64_t position);
    // `advance` as a callback for the analysis.
    std::function<void(std::int64_t)> advancer() {
        return [this](std::int64_t position) { advance(position); };
    }
    // Removes the line, so that messages and results start on a clean line.
    void clear();

  private:
    void draw(bool force);

    std::string command_;
    bool enabled_;
    bool shown_ = false;
    std::chrono::steady_clock::time_point started_;
    std::chrono::steady_clock::time_point drawn_;
    std::size_t index_ = 0;
    std::size_t count_ = 0;
    std::string name_;
    std::int64_t size_ = -1;
    std::int64_t position_ = 0;
};

}  // namespace quorl::cli
