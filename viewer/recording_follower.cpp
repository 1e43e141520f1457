/*
 * Reads on in recordings that are still being written and reports what they gained. A background
 * thread works in rounds: under `mutex_` it takes in what callers queued, then unlocked it lists
 * the folders and reads each followed file through `read_growth`, and under the lock again it
 * publishes the results. Callers touch only the queues, flags and counters that the mutex guards.
 * A round starts on a timer while following is on, or on request through `check_now`.
 */
#include "recording_follower.h"

#include <algorithm>
#include <chrono>
#include <system_error>
#include <utility>

#include "core/file.h"
#include "frame_requests.h"
#include "recording_loader.h"

namespace quorl {
namespace {

// How often a followed file is looked at: a recording at 1 kHz gains a thousand cycles.
constexpr auto kCheckInterval = std::chrono::seconds(1);

// A file written anew and renamed over the old path has another inode, so it is told apart even
// when its size matches.
bool same_file(const FileStamp& a, const FileStamp& b) {
    return a.device == b.device && a.inode == b.inode;
}

}  // namespace

bool read_growth(FollowedFile& file, CurveGrowth& growth) {
    growth = CurveGrowth{};
    growth.path = file.path;
    // Returns true so that the caller reports the end; `growth.curves` stays null, as no new
    // cycles come with it.
    auto stop_following = [&](const std::string& why) {
        growth.finished = true;
        growth.stream_problem = why;
        return true;
    };
    FileStamp now;
    if (const std::error_code error = stamp_of(file.path, now)) {
        return stop_following("cannot read the file while following it: " + error.message());
    }
    if (!same_file(now, file.stamp) || now.size < file.stamp.size) {
        // What the viewer shows came from a file that is no longer there as it was.
        return stop_following(
            "the file was replaced or cut shorter while followed; open it again to see it as it is "
            "now");
    }
    if (now == file.stamp) {
        return false;
    }
    auto endpoint = std::make_unique<File>(file.path);
    if (const std::error_code error = endpoint->open(access::Read)) {
        return stop_following("cannot open the file while following it: " + error.message());
    }
    RecordingCurves& curves = *file.curves;
    const std::size_t cycles_before = curves.cycles();
    const std::size_t ups_before = curves.table().ups.size();
    // Worked out from the old stop and stamp, so it has to come before both are overwritten below.
    const std::string problem_before = stream_problem(file.stop, file.stamp.size);

    TickReader reader(std::move(endpoint));
    const StreamStop stop = reader.read_stream_from(curves, file.stop);
    // Taken before the read: if the file grew meanwhile, the next round reads on.
    file.stamp = now;
    file.stop = stop;
    // The read may run past the size stamped before it: stamped at 1000 bytes and stopped at 1200,
    // the stream is judged against 1200.
    growth.stream_problem = stream_problem(stop, std::max(now.size, stop.position));
    growth.finished = !stream_may_grow(stop.end);
    growth.end = curves.last_tick();
    // Ups are compared too, because a tick can end a cycle without starting one: 5 starts and 4
    // ups become 5 and 5, and the cycle count alone would miss it.
    const bool grew = curves.cycles() != cycles_before || curves.table().ups.size() != ups_before;
    if (grew) {
        growth.curves = curves.curves(file.name);
        // Display name and weight are the shown curves' own, which the viewer carries over.
        dress_curves(growth.curves, file.path, std::make_shared<CurveMetadata>(),
                     growth.stream_problem);
        growth.diff_range = value_range(*growth.curves.jitter);
        growth.up_range = value_range(*growth.curves.up_time);
    }
    return grew || growth.finished || growth.stream_problem != problem_before;
}

RecordingFollower::RecordingFollower() : thread_([this] { run(); }) {}

void RecordingFollower::watch(const std::vector<std::string>& folders, const std::vector<std::string>& known) {
    std::lock_guard lock(mutex_);
    added_folders_.insert(added_folders_.end(), folders.begin(), folders.end());
    added_known_.insert(added_known_.end(), known.begin(), known.end());
}

void RecordingFollower::retry_when_grown(const std::string& path) {
    // The size now, not when the thread gets to it: growth from here on counts.
    FileStamp stamp;
    // A file that cannot be stamped is noted as -1, which no real size equals, so it is reported
    // as soon as it can be read.
    const std::int64_t size = stamp_of(path, stamp) ? -1 : stamp.size;
    std::lock_guard lock(mutex_);
    added_retries_.emplace_back(path, size);
}

std::vector<std::string> RecordingFollower::take_new_files() {
    std::lock_guard lock(mutex_);
    return std::exchange(new_files_, {});
}

std::vector<std::string> RecordingFollower::look_for_new_files() {
    std::vector<std::string> found;
    for (const std::string& folder : folders_) {
        std::error_code error;  // a folder that cannot be listed now may be listed next round
        for (std::string& path : tick_files_in_folder(folder, error)) {
            // `insert` copies the path and tells whether it was new, so each path is reported from
            // the folders once; after that only a retry can report it again.
            if (known_.insert(path).second) {
                found.push_back(std::move(path));
            }
        }
    }
    for (auto retry = retries_.begin(); retry != retries_.end();) {
        FileStamp now;
        // Any other size counts, a smaller one too. The entry is dropped once reported, so a file
        // that still holds nothing must be handed in again.
        if (!stamp_of(retry->first, now) && now.size != retry->second) {
            found.push_back(retry->first);
            retry = retries_.erase(retry);
        } else {
            ++retry;
        }
    }
    std::sort(found.begin(), found.end());
    return found;
}

RecordingFollower::~RecordingFollower() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

void RecordingFollower::add(std::unique_ptr<FollowedFile> file) {
    std::lock_guard lock(mutex_);
    added_.push_back(std::move(file));
}

void RecordingFollower::set_enabled(bool enabled) {
    {
        std::lock_guard lock(mutex_);
        enabled_ = enabled;
    }
    wake_.notify_all();
}

bool RecordingFollower::enabled() const {
    std::lock_guard lock(mutex_);
    return enabled_;
}

std::vector<CurveGrowth> RecordingFollower::take_growth() {
    std::lock_guard lock(mutex_);
    return std::exchange(growth_, {});
}

void RecordingFollower::check_now() {
    std::unique_lock lock(mutex_);
    // The number of the round to wait for. If round 4 is under way when this asks for 5, that
    // round leaves `rounds_done_` at 4 and the wait goes on: it may already have passed the file
    // the caller cares about.
    const std::uint64_t round = ++rounds_requested_;
    wake_.notify_all();
    round_done_.wait(lock, [&] { return rounds_done_ >= round || stopping_; });
}

void RecordingFollower::run() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        const std::uint64_t requested = rounds_requested_;
        // With a request outstanding the thread skips the sleep, so a `check_now` made during a
        // round is served right after it.
        if (requested == rounds_done_) {
            if (enabled_) {
                wake_.wait_for(lock, kCheckInterval);
            } else {
                wake_.wait(lock);
            }
            // Switching off also wakes the thread; without a request it goes back to sleep.
            // Switching on falls through and starts a round at once.
            if (stopping_ || (!enabled_ && rounds_requested_ == rounds_done_)) {
                continue;
            }
        }
        // Read again, since the wait let go of the lock and `check_now` may have raised the count
        // meanwhile.
        const std::uint64_t round = rounds_requested_;
        for (auto& file : added_) {
            files_.push_back(std::move(file));
        }
        added_.clear();
        folders_.insert(folders_.end(), added_folders_.begin(), added_folders_.end());
        // Merged before the folders are listed, otherwise files already taken care of would be
        // reported as new.
        known_.insert(added_known_.begin(), added_known_.end());
        for (const auto& [path, size] : added_retries_) {
            retries_[path] = size;
        }
        added_folders_.clear();
        added_known_.clear();
        added_retries_.clear();
        // File reading happens unlocked, so callers queueing files or taking news do not wait for
        // the disk.
        lock.unlock();

        std::vector<std::string> appeared = look_for_new_files();

        std::vector<CurveGrowth> found;
        for (auto& file : files_) {
            CurveGrowth growth;
            if (!read_growth(*file, growth)) {
                continue;
            }
            if (growth.finished) {
                // Leaves a null that the erase after the loop removes, so the vector does not
                // change while it is iterated.
                file.reset();
            }
            found.push_back(std::move(growth));
        }
        files_.erase(std::remove(files_.begin(), files_.end(), nullptr), files_.end());

        lock.lock();
        for (CurveGrowth& growth : found) {
            growth_.push_back(std::move(growth));
        }
        new_files_.insert(new_files_.end(), appeared.begin(), appeared.end());
        // Raised after the news is stored and under the same lock, so a caller back from
        // `check_now` finds that round's growth and new files ready to take.
        rounds_done_ = std::max(rounds_done_, round);
        round_done_.notify_all();
        // `found` keeps its length although its elements were moved from, so this still tells
        // whether there was news.
        if (!found.empty() || !appeared.empty()) {
            request_frames_from_worker();
        }
    }
    // Frees a `check_now` whose round will not run because the thread is stopping.
    round_done_.notify_all();
}

}  // namespace quorl
