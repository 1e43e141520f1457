#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "analysis/metadata_footer.h"

namespace quorl::testing {

inline constexpr std::chrono::nanoseconds kRecordingStart{1'706'745'599'000'000'000};

// Tick files as the viewer meets them, written by the real probe.
struct Recording {
    std::string process = "proc";
    std::string thread = "loop";
    int cycles = 10;
    std::chrono::nanoseconds period = std::chrono::milliseconds{1};
    std::chrono::nanoseconds up = std::chrono::microseconds{300};
};

// A complete file: header, ticks, sentinel.
void write_recording(const std::string& path, const Recording& recording = {});
// The same, then a footer with `metadata`.
void write_recording(const std::string& path, const Recording& recording, const CurveMetadata& metadata);
// A file whose writer died a minute ago: the sentinel is missing and `stray` bytes of a cut-off
// word follow.
void write_recording_without_sentinel(const std::string& path, const Recording& recording = {},
                                      std::size_t stray = 0);
// Sets the file's modification time a minute back, as if its writer had stopped then.
void backdate(const std::string& path);
// A file in the older header format (no footer offset) with major version `major`.
void write_older_recording(const std::string& path, std::uint16_t major, const Recording& recording = {});

// The header and word stream of a file as the parser reads it back.
struct ParsedFile {
    std::uint16_t major = 0;
    std::optional<std::int64_t> sentinel;  // the sentinel's position, when the stream ends with one
    std::int64_t footer_offset = 0;
    std::size_t ticks = 0;
    CurveMetadata metadata;
};
ParsedFile parse_file(const std::string& path);

}  // namespace quorl::testing
