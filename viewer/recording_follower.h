#pragma once

#include <condition_variable>
#include <map>
#include <set>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "analysis/tick_reader.h"
#include "file_state.h"
#include "recording_curves.h"

namespace quorl {

// A loaded recording whose stream stopped for want of data, as the loader left it: where its
// stream stopped, and its curves to extend.
struct FollowedFile {
    std::string path;
    std::string name;  // the curves' name
    FileStamp stamp;   // the file when it was last read
    StreamStop stop;
    std::unique_ptr<RecordingCurves> curves;
};

// What a followed file gained: its curves over every cycle so far, to take the place of
// those shown.
struct CurveGrowth {
    std::string path;
    CurvePair curves;       // null when the file gained no cycle
    std::int64_t end = -1;  // the last tick, ns since the start
    ValueRange diff_range;
    ValueRange up_range;
    // What is wrong with its stream now; empty once it ended with its sentinel.
    std::string stream_problem;
    // The file is no longer followed: its stream ended, or the file went away or was replaced
    // (`stream_problem` says why).
    bool finished = false;
};

// Reads on in `file` from where its stream stopped. Returns whether anything changed, with
// the change in `growth`. Any thread, one file at a time.
bool read_growth(FollowedFile& file, CurveGrowth& growth);

// Follows files that are still being written: about once a second, while it is on, reads what
// each gained and makes curves that show it, without reading again what was read, and looks for
// tick files that appeared in the folders it watches. The UI thread adds files and folders,
// switches it on and off and takes the news; the work runs on a thread of its own, which wakes
// the frame loop when there is news.
class RecordingFollower {
  public:
    RecordingFollower();
    RecordingFollower(const RecordingFollower&) = delete;
    RecordingFollower& operator=(const RecordingFollower&) = delete;
    // Waits for the round in progress, if any.
    ~RecordingFollower();

    void add(std::unique_ptr<FollowedFile> file);
    void set_enabled(bool enabled);
    bool enabled() const;
    // What the files gained since the last call, oldest first.
    std::vector<CurveGrowth> take_growth();
    // Checks every file and folder now and waits until that round is done, whether on or off.
    void check_now();

    // Watches `folders` for new .tick files; `known` are those already taken care of.
    void watch(const std::vector<std::string>& folders, const std::vector<std::string>& known);
    // Reports `path` as new again once its size differs from now: a file that held no cycle yet.
    void retry_when_grown(const std::string& path);
    // Tick files that appeared in the watched folders (or grew, see retry_when_grown) since
    // the last call, in name order.
    std::vector<std::string> take_new_files();

  private:
    void run();
    // The .tick files of the watched folders not seen before, and the retried ones that grew.
    std::vector<std::string> look_for_new_files();

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable round_done_;
    std::vector<std::unique_ptr<FollowedFile>> files_;  // read by the thread outside the lock
    std::vector<std::unique_ptr<FollowedFile>> added_;
    std::vector<CurveGrowth> growth_;
    std::vector<std::string> new_files_;
    // Handed over under the lock, taken in by the thread at the start of a round.
    std::vector<std::string> added_folders_;
    std::vector<std::string> added_known_;
    std::vector<std::pair<std::string, std::int64_t>> added_retries_;
    // The thread's own.
    std::vector<std::string> folders_;
    std::set<std::string> known_;
    std::map<std::string, std::int64_t> retries_;  // path and its size when it was read
    bool enabled_ = false;
    bool stopping_ = false;
    std::uint64_t rounds_requested_ = 0;
    std::uint64_t rounds_done_ = 0;
    std::thread thread_;  // last: starts once the rest is in place
};

}  // namespace quorl
