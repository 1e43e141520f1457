// The loader reads files on its own thread: the caller never waits for a file, finished files
// come out in the order they went in, progress counts what was read, and closing the viewer
// in the middle of a long read ends that read.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <thread>

#include "support/temp_dir.h"
#include "viewer/recording_loader.h"
#include "viewer/tick_files.h"

namespace quorl {
namespace {

using namespace std::chrono_literals;

LoadOutcome outcome_of(const std::string& path, LoadStatus status) {
    LoadOutcome outcome;
    outcome.status = status;
    outcome.path = path;
    return outcome;
}

// Stands in for reading a file: reports some bytes, then waits until the test opens its gate
// (or the load is cancelled).
class GatedReader {
public:
    explicit GatedReader(std::vector<std::string> paths) {
        for (const std::string& path : paths) {
            gates_[path];
        }
    }
    RecordingLoader::Reader reader() {
        return [this](const std::string& path, const std::atomic<bool>& cancel,
                      std::atomic<std::int64_t>& bytes_read) {
            bytes_read += 100;
            std::shared_future<void> gate = gates_.at(path).get_future().share();
            while (gate.wait_for(1ms) != std::future_status::ready) {
                if (cancel.load()) {
                    return outcome_of(path, LoadStatus::Cancelled);
                }
            }
            return outcome_of(path, LoadStatus::Skipped);
        };
    }
    void open(const std::string& path) { gates_.at(path).set_value(); }

private:
    std::map<std::string, std::promise<void>> gates_;
};

std::vector<std::string> paths_of(const std::vector<LoadOutcome>& outcomes) {
    std::vector<std::string> paths;
    for (const LoadOutcome& outcome : outcomes) {
        paths.push_back(outcome.path);
    }
    return paths;
}

// Waits (with a generous bound, for slow sanitizer runs) until `condition` holds.
template <typename Condition>
bool eventually(Condition condition) {
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > until) {
            return false;
        }
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

TEST(RecordingLoader, ReadsOffTheCallersThreadAndHandsFilesOutInOrder) {
    GatedReader files({"a", "b", "c", "d"});
    RecordingLoader loader(files.reader());
    loader.add({"a", "b"}, true);
    loader.add({"c"}, false);  // joins the batch in progress
    EXPECT_TRUE(loader.busy());
    EXPECT_TRUE(loader.take_finished().empty());
    EXPECT_EQ(loader.progress().files_total, 3);

    files.open("a");
    ASSERT_TRUE(eventually([&] { return loader.progress().files_done == 1; }));
    std::vector<LoadOutcome> first = loader.take_finished();
    EXPECT_EQ(paths_of(first), (std::vector<std::string>{"a"}));
    EXPECT_TRUE(first[0].sort_by_weight);
    EXPECT_TRUE(loader.busy());

    files.open("b");
    files.open("c");
    loader.wait();
    std::vector<LoadOutcome> rest = loader.take_finished();
    EXPECT_EQ(paths_of(rest), (std::vector<std::string>{"b", "c"}));
    EXPECT_FALSE(rest[1].sort_by_weight);
    const RecordingLoader::Progress progress = loader.progress();
    EXPECT_EQ(progress.files_done, 3);
    EXPECT_EQ(progress.bytes_done, 300);
    EXPECT_FALSE(loader.busy());

    // A later batch counts from zero again.
    files.open("d");
    loader.add({"d"}, false);
    loader.wait();
    EXPECT_EQ(paths_of(loader.take_finished()), (std::vector<std::string>{"d"}));
    EXPECT_EQ(loader.progress().files_total, 1);
    EXPECT_EQ(loader.progress().bytes_done, 100);
}

TEST(RecordingLoader, GoingAwayInTheMiddleOfAReadEndsIt) {
    GatedReader files({"long", "never"});
    auto loader = std::make_unique<RecordingLoader>(files.reader());
    loader->add({"long", "never"}, true);
    ASSERT_TRUE(eventually([&] { return loader->progress().bytes_done > 0; }));
    loader.reset();  // returns although no gate was ever opened
}

TEST(RecordingLoader, ACancelledReadOfARealFileIsNeitherLoadedNorTakenForAnOlderFormat) {
    testing::TempDir dir;
    testing::write_recording(dir.file("a.tick"), testing::Recording{.cycles = 1000});
    const std::atomic<bool> cancelled{true};
    std::atomic<std::int64_t> bytes{0};
    const LoadOutcome outcome = load_recording(dir.file("a.tick"), cancelled, bytes);
    EXPECT_EQ(outcome.status, LoadStatus::Cancelled);
    EXPECT_FALSE(outcome.recording.has_value());
}

TEST(RecordingLoader, ProgressOfARealFileReachesItsSize) {
    testing::TempDir dir;
    testing::write_recording(dir.file("a.tick"), testing::Recording{.cycles = 50000});
    RecordingLoader loader;
    loader.add({dir.file("a.tick")}, true);
    loader.wait();
    const RecordingLoader::Progress progress = loader.progress();
    EXPECT_EQ(progress.bytes_total, static_cast<std::int64_t>(std::filesystem::file_size(dir.file("a.tick"))));
    EXPECT_EQ(progress.bytes_done, progress.bytes_total);
    const std::vector<LoadOutcome> outcomes = loader.take_finished();
    ASSERT_EQ(outcomes.size(), 1u);
    ASSERT_EQ(outcomes[0].status, LoadStatus::Loaded);
    EXPECT_EQ(outcomes[0].recording->up_serie->size(), 50000u);
}

}  // namespace
}  // namespace quorl
