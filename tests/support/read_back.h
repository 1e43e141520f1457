#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/file.h"
#include "core/parser.h"

namespace quorl::testing {

// A tick file as a reader sees it: its ticks, whether its stream ends with a sentinel right
// where the file ends, and its header's thread name.
struct ReadBack {
    std::vector<std::int64_t> ticks;  // ns since the start
    bool ends_with_sentinel = false;
    std::string thread;
};

inline ReadBack read_back(const std::string& path) {
    auto file = std::make_unique<File>(path);
    ReadBack result;
    if (file->open(access::Read)) {
        return result;
    }
    Parser parser(std::move(file));
    parser.load_header();
    parser.load_samples();
    result.ticks = parser.samples();
    result.thread = parser.header().thread;
    result.ends_with_sentinel =
        parser.ended_cleanly() && static_cast<std::uintmax_t>(parser.stream_stop().position) + 4 ==
                                      std::filesystem::file_size(path);
    return result;
}

}  // namespace quorl::testing
