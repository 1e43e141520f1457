#include "recording_loader.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <chrono>
#include <cstdio>
#include <utility>

#include "core/byte_order.h"
#include "core/file.h"
#include "analysis/tick_reader.h"
#include "core/parser.h"
#include "core/tick_format.h"
#include "frame_requests.h"
#include "recording_curves.h"
#include "core/log.h"

namespace quorl {
namespace {

using SteadyClock = std::chrono::steady_clock;
// How often loading wakes the frame loop to show its progress: each wake-up is one frame,
// which a software renderer pays with tens of milliseconds of both processors' time, taken
// from the reading.
constexpr auto kProgressInterval = std::chrono::seconds(1);
// Files from this size on are read on a thread of their own ahead of the decoding, so that the
// system's copying overlaps the building of the curves; smaller ones are not worth a thread.
constexpr std::int64_t kReadAheadBytes = std::int64_t{8} << 20;

// Asks the frame loop for a progress frame when the last one is at least kProgressInterval
// old. Any thread.
void pace_progress_frame() {
    static std::atomic<SteadyClock::rep> last_wake{0};
    const SteadyClock::rep now = SteadyClock::now().time_since_epoch().count();
    SteadyClock::rep last = last_wake.load(std::memory_order_relaxed);
    if (now - last >=
            std::chrono::duration_cast<SteadyClock::duration>(kProgressInterval).count() &&
        last_wake.compare_exchange_strong(last, now, std::memory_order_relaxed)) {
        request_progress_frame();
    }
}

// Passes reads through to the file, counts them, and reads as the end of the file once the
// load is cancelled, so that the parser stops at its next read.
class CountingIO final : public AbstractIO {
public:
    CountingIO(std::unique_ptr<AbstractIO> inner, const std::atomic<bool>& cancel,
               std::atomic<std::int64_t>& bytes_read)
        : AbstractIO(inner->supported_modes(), inner->mode()), inner_(std::move(inner)),
          cancel_(cancel), bytes_read_(bytes_read) {}

    long read(void* buffer, long size) override {
        if (cancel_.load(std::memory_order_relaxed)) {
            return 0;
        }
        const long got = inner_->read(buffer, size);
        if (got > 0) {
            bytes_read_.fetch_add(got, std::memory_order_relaxed);
            pace_progress_frame();
        }
        return got;
    }
    long write(const void* data, long size) override { return inner_->write(data, size); }
    std::error_code seek(long position) override { return inner_->seek(position); }
    long size() const override { return inner_->size(); }

private:
    std::error_code do_open(access::Mode mode) override { return inner_->open(mode); }
    std::error_code do_close() override { return inner_->close(); }

    std::unique_ptr<AbstractIO> inner_;
    const std::atomic<bool>& cancel_;
    std::atomic<std::int64_t>& bytes_read_;
};

LoadOutcome skipped(const std::string& path, std::string reason) {
    log_message("%s: %s, skipping.\n", path.c_str(), reason.c_str());
    return {LoadStatus::Skipped, path, 0, std::move(reason), std::nullopt, false};
}

}  // namespace

std::vector<std::string> tick_files_in_folder(const std::string& folder, std::error_code& error) {
    namespace fs = std::filesystem;
    std::vector<std::string> files;
    error.clear();
    for (fs::directory_iterator entry(folder, error), end; !error && entry != end; entry.increment(error)) {
        std::error_code status_error;
        const fs::path name = entry->path().filename();
        if (name.extension() == ".tick" && fs::is_regular_file(entry->status(status_error)) && !status_error) {
            files.push_back((fs::path(folder) / name).string());
        }
    }
    return files;
}

bool stream_may_grow(StreamEnd end) { return end == StreamEnd::NoSentinel || end == StreamEnd::CutRecord; }

std::string stream_problem(const StreamStop& stop, std::int64_t file_size) {
    switch (stop.end) {
        case StreamEnd::Sentinel:
            return {};
        case StreamEnd::UnknownCommand:
            return "the stream stops early, at an unknown command word";
        case StreamEnd::ReadError:
            return "reading stopped early: " + stop.error.message();
        case StreamEnd::NoSentinel:
        case StreamEnd::CutRecord:
            break;
    }
    return stream_ending(stop, file_size).kind == StreamEnding::Kind::CutCommand
               ? "the stream ends inside a command: its writer stopped mid-write"
               : "no end-of-stream mark: still being written, or its writer stopped";
}

LoadOutcome load_recording(const std::string& path, const std::atomic<bool>& cancel,
                           std::atomic<std::int64_t>& bytes_read) {
    auto file = std::make_unique<File>(path);
    if (const std::error_code error = file->open(access::Read)) {
        return skipped(path, "cannot open: " + error.message());
    }
    const std::int64_t file_size = file->size();
    // Taken before the parse: a file that grows meanwhile then differs at the next save.
    FileStamp stamp;
    if (const std::error_code error = stamp_of(file->fd(), stamp)) {
        return skipped(path, "cannot read: " + error.message());
    }
    TickReader reader(std::make_unique<CountingIO>(std::move(file), cancel, bytes_read));
    reader.set_read_ahead(file_size >= kReadAheadBytes);
    const Status header_status = reader.read_header();
    if (cancel.load()) {
        return {LoadStatus::Cancelled, path, 0, {}, std::nullopt, false};
    }
    // After a failed read the header's fields say nothing: a file is not taken for an older
    // format, or a short one, because its disk failed.
    if (header_status.cause()) {
        return skipped(path, header_status.message());
    }
    const TickHeader& header = reader.header();
    // The fields of a header cut short are undefined: an empty file would read as version 0.
    if (file_size < static_cast<std::int64_t>(header_length(header))) {
        return skipped(path, file_size == 0 ? "empty file" : "shorter than its header");
    }
    if (header.major <= 1) {
        return {LoadStatus::OlderFormat, path, header.major, {}, std::nullopt, false};
    }
    if (!header_status.ok()) {
        return skipped(path, header_status.message());
    }
    print_header(header);

    // Room for as many cycles as the file can hold (two 4-byte words each), so that the
    // table is never copied while it grows.
    auto curves = std::make_unique<RecordingCurves>(
        header.start, static_cast<std::size_t>(std::max<std::int64_t>(file_size, 0) / 8 + 1));
    const StreamStop stop = reader.read_stream(*curves);
    if (cancel.load()) {
        return {LoadStatus::Cancelled, path, header.major, {}, std::nullopt, false};
    }
    if (stop.end == StreamEnd::UnknownCommand) {
        log_message("Something wrong happened: command not recognized! (%08x)\n", stop.word);
    }
    const bool may_grow = stream_may_grow(stop.end);
    if (curves->cycles() == 0) {
        log_message("Empty file, skipping.\n");
        LoadOutcome empty{LoadStatus::Skipped, path, header.major, "no tick in the stream", std::nullopt, false};
        empty.may_grow = may_grow;
        return empty;
    }
    // A stream that may go on keeps the room it has to grow in.
    if (!may_grow) {
        curves->release_room();
    }

    LoadedRecording recording;
    recording.file = {header, stream_ending(stop, file_size), stamp};
    recording.name = header.process + "." + header.thread + " (" +
                     format_iso_timestamp(std::chrono::nanoseconds{header.start}) + ")";
    recording.metadata = std::make_shared<CurveMetadata>(
        reader.read_footer([](const std::string& line) { log_message("%s\n", line.c_str()); }));
    recording.begin = curves->first_tick();
    recording.end = curves->last_tick();
    const CurvePair pair = curves->curves(recording.name);
    dress_curves(pair, path, recording.metadata, stream_problem(stop, file_size));
    recording.diff_serie = pair.jitter;
    recording.up_serie = pair.up_time;
    recording.diff_range = value_range(*pair.jitter);
    recording.up_range = value_range(*pair.up_time);
    if (may_grow) {
        recording.follow = std::make_unique<FollowedFile>(
            FollowedFile{path, recording.name, stamp, stop, std::move(curves)});
    }
    return {LoadStatus::Loaded, path, header.major, recording.diff_serie->stream_problem, std::move(recording), false};
}

void dress_curves(const CurvePair& pair, const std::string& path,
                  const std::shared_ptr<CurveMetadata>& metadata, const std::string& problem) {
    for (Serie* serie : {pair.jitter.get(), pair.up_time.get()}) {
        serie->metadata = metadata;
        serie->identity = path;
        serie->stream_problem = problem;
    }
}

RecordingLoader::~RecordingLoader() {
    cancel_.store(true);
    {
        std::lock_guard lock(mutex_);
        queue_.clear();
    }
    if (thread_.joinable()) {
        thread_.join();
    }
}

void RecordingLoader::add(const std::vector<std::string>& files, bool sort_by_weight) {
    if (files.empty()) {
        return;
    }
    std::unique_lock lock(mutex_);
    if (!reading_) {
        // The thread of the last batch has ended or is about to: it holds no job.
        lock.unlock();
        if (thread_.joinable()) {
            thread_.join();
        }
        lock.lock();
        files_done_ = 0;
        files_total_ = 0;
        bytes_total_ = 0;
        bytes_before_ = 0;
    }
    for (const std::string& path : files) {
        struct stat status {};
        const std::int64_t size = ::stat(path.c_str(), &status) == 0 ? status.st_size : 0;
        queue_.push_back({path, sort_by_weight, size});
        bytes_total_ += size;
    }
    files_total_ += static_cast<int>(files.size());
    if (!reading_) {
        reading_ = true;
        thread_ = std::thread([this] { run(); });
    }
}

void RecordingLoader::run() {
    for (;;) {
        Job job;
        {
            std::lock_guard lock(mutex_);
            if (queue_.empty() || cancel_.load()) {
                reading_ = false;
                idle_.notify_all();
                return;
            }
            job = std::move(queue_.front());
            queue_.pop_front();
        }
        bytes_read_.store(0);
        LoadOutcome outcome = reader_(job.path, cancel_, bytes_read_);
        outcome.sort_by_weight = job.sort_by_weight;
        bool last = false;
        {
            std::lock_guard lock(mutex_);
            finished_.push_back(std::move(outcome));
            ++files_done_;
            // A finished file counts whole, however much of it the parser skipped.
            bytes_before_ += std::max(job.size, bytes_read_.exchange(0));
            last = queue_.empty();
        }
        // Files of a batch are taken in by the progress frames; its end brings the frames that
        // lay the plots out. A frame per file would make hundreds of small files wait for the
        // frames in between.
        if (last) {
            request_frames_from_worker();
        } else {
            pace_progress_frame();
        }
    }
}

std::vector<LoadOutcome> RecordingLoader::take_finished() {
    std::lock_guard lock(mutex_);
    return std::exchange(finished_, {});
}

bool RecordingLoader::busy() const {
    std::lock_guard lock(mutex_);
    return reading_ || !finished_.empty();
}

void RecordingLoader::wait() const {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this] { return !reading_; });
}

RecordingLoader::Progress RecordingLoader::progress() const {
    std::lock_guard lock(mutex_);
    return {files_done_, files_total_, bytes_before_ + bytes_read_.load(), bytes_total_};
}

}  // namespace quorl
