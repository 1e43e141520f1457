#pragma once

#include <condition_variable>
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
// each gained and makes curves that show it, without reading again what was read. The UI
// thread adds files, switches it on and off and takes the growth; the work runs on a thread
// of its own, which wakes the frame loop when there is news.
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
    // Files still followed (their streams have not ended).
    std::size_t followed() const;
    // What the files gained since the last call, oldest first.
    std::vector<CurveGrowth> take_growth();
    // Checks every file now and waits until that round is done, whether on or off.
    void check_now();

  private:
    void run();
    // One round over the files; returns whether any changed.
    bool check_files();

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable round_done_;
    std::vector<std::unique_ptr<FollowedFile>> files_;  // read by the thread outside the lock
    std::vector<std::unique_ptr<FollowedFile>> added_;
    std::vector<CurveGrowth> growth_;
    std::size_t followed_ = 0;
    bool enabled_ = false;
    bool stopping_ = false;
    std::uint64_t rounds_requested_ = 0;
    std::uint64_t rounds_done_ = 0;
    std::thread thread_;  // last: starts once the rest is in place
};

}  // namespace quorl
