#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "analysis/metadata_footer.h"
#include "file_state.h"
#include "recording_follower.h"
#include "serie.h"

namespace quorl {

// One tick file read into the two curves the plots show, with what the editor keeps of it.
// The curves have no colour yet: colours are handed out on the UI thread, in load order.
struct LoadedRecording {
    FileReading file;  // its stamp taken before the read
    std::string name;
    // Shared by the two curves.
    std::shared_ptr<CurveMetadata> metadata;
    std::shared_ptr<Serie> diff_serie;
    std::shared_ptr<Serie> up_serie;
    std::int64_t begin = -1;  // first and last tick, ns since the start
    std::int64_t end = -1;
    ValueRange diff_range;
    ValueRange up_range;
    // Where to go on reading, for a stream that stopped for want of data: a file that may
    // still be written. Null for a finished stream.
    std::unique_ptr<FollowedFile> follow;
};

// The .tick files directly inside `folder` (regular files, links followed), as `folder`/name,
// in no particular order; `error` says why the folder could not be listed (what was listed
// before stays).
std::vector<std::string> tick_files_in_folder(const std::string& folder, std::error_code& error);

// Whether a stream that stopped this way may go on: the data ran out, at a record's end or
// inside one, as it does while its writer writes.
bool stream_may_grow(StreamEnd end);

// What a user should know about a stream that stopped as `stop` says in a file of
// `file_size` bytes; empty for a stream that ended with its sentinel.
std::string stream_problem(const StreamStop& stop, std::int64_t file_size);

// Gives a recording's curves the file's metadata (display name and weight, shared by both),
// the identity its path gives, and the stream's problem.
void dress_curves(const CurvePair& pair, const std::string& path,
                  const std::shared_ptr<CurveMetadata>& metadata, const std::string& problem);

enum class LoadStatus {
    Loaded,       // `recording` holds it; `reason` says what is wrong with its stream, if anything
    OlderFormat,  // waits for migration; `major` is its version
    Skipped,      // nothing to show; `reason` says why
    Cancelled,    // the viewer closed while it was read
};

struct LoadOutcome {
    LoadStatus status = LoadStatus::Skipped;
    std::string path;
    std::uint16_t major = 0;
    std::string reason;
    std::optional<LoadedRecording> recording;
    // Taken in with the others of its batch in weight order (the files given at start-up).
    bool sort_by_weight = false;
    // Skipped for now, but its stream stopped for want of data: it may hold cycles later.
    bool may_grow = false;
};

// Reads the tick file at `path` into curves. `bytes_read` grows as the file is read; a set
// `cancel` ends the read early with `Cancelled`. Prints the header lines and the parser's and
// footer's messages for a file that passes the header checks; nothing of a file that fails
// them. Any thread.
LoadOutcome load_recording(const std::string& path, const std::atomic<bool>& cancel,
                           std::atomic<std::int64_t>& bytes_read);

// Loads files on a thread of its own, in the order given, so that the window is drawn and
// answers while long recordings are read. The UI thread adds files, takes the finished ones
// and reads the progress; the loading thread wakes the frame loop when there is news.
class RecordingLoader {
public:
    struct Progress {
        int files_done = 0;
        int files_total = 0;
        std::int64_t bytes_done = 0;
        std::int64_t bytes_total = 0;
    };

    // How one file is read; `load_recording` unless a test stands in for it.
    using Reader = std::function<LoadOutcome(const std::string& path, const std::atomic<bool>& cancel,
                                             std::atomic<std::int64_t>& bytes_read)>;

    explicit RecordingLoader(Reader reader = load_recording) : reader_(std::move(reader)) {}
    RecordingLoader(const RecordingLoader&) = delete;
    RecordingLoader& operator=(const RecordingLoader&) = delete;
    // Stops the file being read and waits for the thread.
    ~RecordingLoader();

    // Queues `files` behind those not yet loaded.
    void add(const std::vector<std::string>& files, bool sort_by_weight);
    // The files finished since the last call, in the order they were added.
    std::vector<LoadOutcome> take_finished();
    // Files are queued, being read, or finished and not yet taken.
    bool busy() const;
    // Waits until every queued file is finished (they still wait to be taken).
    void wait() const;
    // Of the files added since the loader was last idle.
    Progress progress() const;

private:
    struct Job {
        std::string path;
        bool sort_by_weight = false;
        std::int64_t size = 0;  // when it was added
    };
    void run();

    const Reader reader_;
    mutable std::mutex mutex_;
    mutable std::condition_variable idle_;
    std::deque<Job> queue_;
    std::vector<LoadOutcome> finished_;
    bool reading_ = false;  // the thread holds a job
    int files_done_ = 0;
    int files_total_ = 0;
    std::int64_t bytes_total_ = 0;
    std::int64_t bytes_before_ = 0;  // of the files finished, for the progress
    std::atomic<std::int64_t> bytes_read_{0};  // of the file being read
    std::atomic<bool> cancel_{false};
    std::thread thread_;
};

}  // namespace quorl
