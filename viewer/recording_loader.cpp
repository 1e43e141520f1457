#include "recording_loader.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <utility>

#include "core/byte_order.h"
#include "core/file.h"
#include "core/parser.h"
#include "core/tick_format.h"
#include "frame_requests.h"

namespace quorl {
namespace {

using SteadyClock = std::chrono::steady_clock;
// How often a file being read wakes the frame loop to show its progress.
constexpr auto kProgressInterval = std::chrono::milliseconds(100);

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
            const auto now = SteadyClock::now();
            if (now - last_wake_ >= kProgressInterval) {
                last_wake_ = now;
                request_frames_from_worker();
            }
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
    SteadyClock::time_point last_wake_ = SteadyClock::now();
};

// Bytes a header takes up to and with its footer offset, given the names it holds.
std::int64_t header_length(const Parser& parser) {
    // Older headers have no footer offset.
    const std::int64_t fixed = static_cast<std::int64_t>(header::kFixedSize) - (parser.major() > 1 ? 0 : 8);
    return fixed + static_cast<std::int64_t>(parser.process().size() + parser.thread().size());
}

// The preamble behind a header of `length` bytes that says it is `offset` long, read without
// moving the parser's own reads.
bool preamble_in_place(Parser& parser, std::int64_t file_size, std::int64_t length) {
    const std::uint64_t offset = parser.offset();
    if (offset < static_cast<std::uint64_t>(length) ||
        offset > static_cast<std::uint64_t>(file_size) - header::kPreambleSize) {
        return false;
    }
    std::uint16_t value = 0;
    AbstractIO& io = parser.io();
    return !io.seek(static_cast<long>(offset)) &&
           read_fully(io, &value, sizeof value) == static_cast<long>(sizeof value) &&
           value == header::kPreambleValue;
}

// What a user should know about a stream that did not end with its sentinel.
std::string stream_problem(const Parser& parser) {
    if (parser.sentinel_position() > 0) {
        return {};
    }
    if (parser.sentinel_position() < 0) {
        return "no end-of-stream mark: still being written, or its writer stopped";
    }
    if (parser.cut_off_command_position() > 0) {
        return "the stream ends inside a command: its writer stopped mid-write";
    }
    return "the stream stops early, at an unknown command word";
}

LoadOutcome skipped(const std::string& path, std::string reason) {
    std::printf("%s: %s, skipping.\n", path.c_str(), reason.c_str());
    return {LoadStatus::Skipped, path, 0, std::move(reason), std::nullopt, false};
}

}  // namespace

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
    Parser parser(std::make_unique<CountingIO>(std::move(file), cancel, bytes_read));
    parser.load_header();
    if (cancel.load()) {
        return {LoadStatus::Cancelled, path, 0, {}, std::nullopt, false};
    }
    // The fields of a header cut short are undefined: an empty file would read as version 0.
    const std::int64_t length = header_length(parser);
    if (file_size < length) {
        return skipped(path, file_size == 0 ? "empty file" : "shorter than its header");
    }
    if (parser.major() <= 1) {
        return {LoadStatus::OlderFormat, path, parser.major(), {}, std::nullopt, false};
    }
    if (!preamble_in_place(parser, file_size, length)) {
        return skipped(path, "not a tick file: its header does not hold together");
    }
    parser.print_header();
    const bool has_ticks = parser.load_samples();
    if (cancel.load()) {
        return {LoadStatus::Cancelled, path, parser.major(), {}, std::nullopt, false};
    }
    if (!has_ticks) {
        std::printf("Empty file, skipping.\n");
        return {LoadStatus::Skipped, path, parser.major(), "no tick in the stream", std::nullopt, false};
    }
    if (parser.footer_offset() > 0) {
        read_metadata(parser);
    }

    LoadedRecording recording;
    recording.header = copy_header(parser);
    recording.name = parser.name();
    recording.stamp = stamp;
    recording.metadata = {parser.display_name(), parser.visible(), parser.display_weight()};
    // Cycle starts and up times, kept once for both curves; the parser's ticks go with it.
    auto table = std::make_shared<CycleTable>();
    const std::vector<std::int64_t>& ticks = parser.samples();
    table->starts.reserve((ticks.size() + 1) / 2);
    table->ups.reserve(ticks.size() / 2);
    for (std::size_t i = 0; i < ticks.size(); i += 2) {
        table->starts.push_back(ticks[i]);
        if (i + 1 < ticks.size()) {
            table->ups.push_back(wrapping_sub(ticks[i + 1], ticks[i]));
        }
    }
    recording.begin = parser.begin();
    recording.end = parser.end();
    const std::string problem = stream_problem(parser);
    const std::string name = parser.name();
    parser = Parser(nullptr);
    auto dress = [&](std::shared_ptr<Serie> serie, double& min, double& max) {
        serie->display_name = recording.metadata.display_name;
        serie->weight = recording.metadata.display_weight;
        serie->identity = path;
        serie->stream_problem = problem;
        // An empty curve keeps the extremes of no point, which fit no view.
        const SampleSummary all = serie->summarize(0, serie->size());
        min = all.count > 0 ? static_cast<double>(all.min) / 1e6 : Parser::kInitialMin;
        max = all.count > 0 ? static_cast<double>(all.max) / 1e6 : Parser::kInitialMax;
        return serie;
    };
    recording.diff_serie = dress(Serie::jitter(name, table, ImVec4{}), recording.diff_min, recording.diff_max);
    recording.up_serie = dress(Serie::up_time(name, table, ImVec4{}), recording.up_min, recording.up_max);
    return {LoadStatus::Loaded, path, recording.header.major, problem, std::move(recording), false};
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
        {
            std::lock_guard lock(mutex_);
            finished_.push_back(std::move(outcome));
            ++files_done_;
            // A finished file counts whole, however much of it the parser skipped.
            bytes_before_ += std::max(job.size, bytes_read_.exchange(0));
        }
        request_frames_from_worker();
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
