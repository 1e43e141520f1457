#include "core/fail_stop_output.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "support/case_name.h"
#include "support/log_capture.h"

namespace quorl {
namespace {

// What a scripted file does with one call: take `accept` bytes of a write (all when -1), or
// fail with `error`.
struct Step {
    long accept = -1;
    int error = 0;
};

// A file on a disk that fills up on cue: each write or sync takes the next step of the script;
// once the script is used up, everything succeeds. Keeps what it took.
struct DiskScript {
    std::vector<Step> steps;
    std::size_t next = 0;
    std::vector<std::uint8_t> bytes;
    int calls = 0;

    const Step* step() { return next < steps.size() ? &steps[next++] : nullptr; }
};

class ScriptedFile final : public AbstractIO {
public:
    explicit ScriptedFile(std::shared_ptr<DiskScript> script)
        : AbstractIO(access::Write | access::Truncate, access::Write), script_(std::move(script)) {}

    long read(void*, long) override { return -1; }
    long write(const void* data, long size) override {
        ++script_->calls;
        long accepted = size;
        if (const Step* step = script_->step()) {
            if (step->error != 0) {
                errno = step->error;
                return -1;
            }
            accepted = step->accept < 0 ? size : std::min(size, step->accept);
        }
        const auto* bytes = static_cast<const std::uint8_t*>(data);
        script_->bytes.insert(script_->bytes.end(), bytes, bytes + accepted);
        return accepted;
    }
    std::error_code sync() override {
        ++script_->calls;
        const Step* step = script_->step();
        return step != nullptr && step->error != 0 ? from_errno(step->error) : std::error_code{};
    }

protected:
    std::error_code do_open(access::Mode) override { return {}; }
    std::error_code do_close() override { return {}; }

private:
    std::shared_ptr<DiskScript> script_;
};

enum class Call { Write, Sync };

struct FailStopCase {
    std::string what;
    std::vector<Step> steps;
    std::vector<Call> calls;  // each write writes the next 10 bytes of 0, 1, 2 ...
    std::size_t kept;         // bytes of the stream in the file at the end
    int error;                // why the output stopped; 0: it never did
};

class FailStop : public ::testing::TestWithParam<FailStopCase> {};

TEST_P(FailStop, FileStaysAnExactPrefixAndTheFailureIsSaidOnce) {
    const auto& c = GetParam();
    auto script = std::make_shared<DiskScript>();
    script->steps = c.steps;
    const std::string path = "/data/rec/20240131T235959Z_ctrl_loop.tick";
    FailStopOutput output(std::make_unique<ScriptedFile>(script), path);

    std::vector<std::uint8_t> stream;
    testing::LogCapture log;
    for (const Call call : c.calls) {
        if (call == Call::Sync) {
            output.sync();
            continue;
        }
        std::vector<std::uint8_t> piece;
        for (int i = 0; i < 10; ++i) {
            piece.push_back(static_cast<std::uint8_t>(stream.size() + piece.size()));
        }
        stream.insert(stream.end(), piece.begin(), piece.end());
        const long result = output.write(piece.data(), static_cast<long>(piece.size()));
        EXPECT_EQ(result, output.error() ? -1 : 10);
    }
    const std::string said = log.take();

    EXPECT_EQ(script->bytes, std::vector<std::uint8_t>(stream.begin(), stream.begin() + static_cast<long>(c.kept)));
    EXPECT_EQ(output.error().value(), c.error);
    const std::string line = c.error == 0 ? std::string()
                                          : "[Recorder] Cannot write " + path + ": " + std::strerror(c.error) +
                                                ", the rest of this stream is dropped\n";
    EXPECT_EQ(said, line);
    if (c.error != 0) {
        // Stopped for good: nothing reaches the file any more, not even a sync.
        const int calls = script->calls;
        const std::uint8_t more[4] = {};
        errno = 0;
        EXPECT_EQ(output.write(more, sizeof more), -1);
        EXPECT_EQ(errno, c.error);
        EXPECT_EQ(output.sync().value(), c.error);
        EXPECT_EQ(script->calls, calls);
    }
    EXPECT_EQ(log.take(), "") << "the failure is said once only";
}

const Step kTakeAll{};
constexpr Call W = Call::Write;
constexpr Call S = Call::Sync;

INSTANTIATE_TEST_SUITE_P(
    Outputs, FailStop,
    ::testing::Values(
        FailStopCase{"every write succeeds", {}, {W, S, W, W, S}, 30, 0},
        FailStopCase{"disk full at the second write, space back at the third",
                     {kTakeAll, Step{-1, ENOSPC}}, {W, W, W, S}, 10, ENOSPC},
        // The rest of a short write is written on: a short write alone is no failure.
        FailStopCase{"short write whose rest fits", {Step{3, 0}}, {W, W}, 20, 0},
        FailStopCase{"short write whose rest fails", {Step{3, 0}, Step{-1, EFBIG}}, {W, W}, 3, EFBIG},
        FailStopCase{"write that takes nothing", {kTakeAll, Step{0, 0}}, {W, W, W}, 10, ENOSPC},
        FailStopCase{"interrupted write goes on", {Step{-1, EINTR}}, {W, W}, 20, 0},
        // A failed sync may have lost what the file was given: nothing may follow it.
        FailStopCase{"failed sync", {kTakeAll, Step{-1, EIO}}, {W, S, W, W}, 10, EIO}),
    testing::NameFromWhat{});

TEST(FailStopOutput, AFileThatCouldNotBeCreatedStaysSilent) {
    auto script = std::make_shared<DiskScript>();
    FailStopOutput output(std::make_unique<ScriptedFile>(script), "/no/such/folder/x.tick",
                          from_errno(ENOENT));
    testing::LogCapture log;
    const std::uint8_t bytes[8] = {};
    EXPECT_EQ(output.write(bytes, sizeof bytes), -1);
    EXPECT_EQ(output.sync().value(), ENOENT);
    // Its creator has reported the file already; a second line would only repeat it.
    EXPECT_EQ(log.take(), "");
    EXPECT_EQ(script->calls, 0);
}

}  // namespace
}  // namespace quorl
