/*
 * Makes tick files by running the real probe and, for damaged or older variants, rebuilding the
 * finished bytes afterwards. The other writers start from the plain write_recording, so each needs
 * its complete stream first. parse_file goes the other way, reading a file with the production
 * parser so tests can compare what landed on disk.
 */
#include "viewer/tick_files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "core/file.h"
#include "core/parser.h"
#include "core/probe.h"
#include "core/tick_format.h"
#include "support/byte_builder.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace quorl::testing {

void write_recording(const std::string& path, const Recording& recording) {
    auto file = std::make_unique<File>(path);
    ASSERT_FALSE(file->open(access::Write | access::Truncate)) << path;
    Probe probe;
    // The probe takes the file, and nothing here ends the stream: it is complete only once the
    // probe is destroyed on return, so don't read the path before then.
    probe.init(recording.process, recording.thread, kRecordingStart, recording.period, 0, std::move(file));
    for (int i = 0; i < recording.cycles; ++i) {
        const auto start = kRecordingStart + i * recording.period;
        // Two ticks per cycle: 10 cycles give 20 samples, the fourth cycle's at 3 ms and 3.3 ms
        // with the defaults.
        probe.log(start);
        probe.log(start + recording.up);
    }
}

void write_recording(const std::string& path, const Recording& recording, const CurveMetadata& metadata) {
    write_recording(path, recording);
    auto input = std::make_unique<File>(path);
    ASSERT_FALSE(input->open(access::Read));
    Parser parser(std::move(input));
    parser.load_header();
    parser.load_samples();
    File file(path);
    ASSERT_FALSE(file.open(access::ReadWrite));
    ASSERT_TRUE(parser.ended_cleanly());
    ASSERT_FALSE(write_metadata(file, parser.header(), parser.stream_stop().position, metadata));
}

void write_recording_without_sentinel(const std::string& path, const Recording& recording, std::size_t stray) {
    write_recording(path, recording);
    auto bytes = read_bytes(path);
    bytes.resize(bytes.size() - sizeof(std::uint32_t));
    bytes.insert(bytes.end(), stray, 0x42);
    write_bytes(path, bytes);
    // Has to come last, since writing the bytes renews the time and a save refuses a stream
    // without sentinel that changed seconds ago.
    backdate(path);
}

void backdate(const std::string& path) {
    std::filesystem::last_write_time(path, std::filesystem::file_time_type::clock::now() - std::chrono::minutes{1});
}

void write_older_recording(const std::string& path, std::uint16_t major, const Recording& recording) {
    write_recording(path, recording);
    const auto v2 = read_bytes(path);
    const std::size_t names = recording.process.size() + recording.thread.size();
    const std::size_t v2_offset = header::kFixedSize + names;
    // Rounds up to the next multiple of 8: 21 becomes 24, 16 stays 16.
    const std::size_t v2_padded = (v2_offset + 7) / 8 * 8;
    // The older header ends after the thread name: no footer offset.
    std::vector<std::uint8_t> header(v2.begin(), v2.begin() + static_cast<std::ptrdiff_t>(v2_offset - 8));
    header.resize((header.size() + 7) / 8 * 8, 0);
    ByteBuilder out;
    // These 16 bytes replace the header's first 16, so the copy below resumes at byte 16. The size
    // written is the padded one.
    out.u16(major).u16(3).zeros(4).u64(header.size());
    out.raw(std::vector<std::uint8_t>(header.begin() + 16, header.end()));
    out.u16(1).zeros(6);
    out.raw(std::vector<std::uint8_t>(v2.begin() + static_cast<std::ptrdiff_t>(v2_padded + 8), v2.end()));
    write_bytes(path, out.bytes());
}

ParsedFile parse_file(const std::string& path) {
    auto file = std::make_unique<File>(path);
    // EXPECT, as ASSERT can't be used in a function that returns a value.
    EXPECT_FALSE(file->open(access::Read)) << path;
    Parser parser(std::move(file));
    parser.load_header();
    ParsedFile parsed;
    parsed.major = parser.header().major;
    parser.load_samples();
    if (parser.ended_cleanly()) {
        parsed.sentinel = parser.stream_stop().position;
    }
    parsed.footer_offset = parser.header().footer_offset;
    parsed.ticks = parser.samples().size();
    LogCapture quiet;
    parsed.metadata = read_metadata(parser);
    return parsed;
}

}  // namespace quorl::testing
