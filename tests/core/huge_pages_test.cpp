#include "core/huge_pages.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <ostream>
#include <thread>
#include <vector>

#include "support/case_name.h"

namespace quorl {
namespace {

// Faulting in a vector's room writes only into the room, whole or up to its last partial
// page (AddressSanitizer reports a byte past it), and leaves the values and what was reserved
// as they were; a later fill sees nothing of it.
TEST(FaultIn, TouchesOnlyTheRoomAndChangesNothing) {
    for (const std::size_t room :
         {std::size_t{40} << 20, (std::size_t{40} << 20) + 3 * 8 + 1, std::size_t{1} << 20}) {
        SCOPED_TRACE(room);
        std::vector<std::int64_t> values{7, -1, 42};
        values.reserve(values.size() + room / sizeof(std::int64_t));
        advise_huge_pages(values);
        fault_in_reserved(values);
        EXPECT_EQ(values, (std::vector<std::int64_t>{7, -1, 42}));
        for (std::size_t i = 0; values.size() < values.capacity(); ++i) {
            values.push_back(static_cast<std::int64_t>(i));
        }
        EXPECT_EQ(values.back(), static_cast<std::int64_t>(values.size() - 4));
    }
}

struct FillCase {
    const char* what;
    std::size_t values;  // of fresh memory
    std::size_t batch;   // values written after each reach, 0: all after one reach to the end
    // The first value written, and the way the writes go from it (wrapping round).
    std::size_t from = 0;
    bool backwards = false;
    // Waited before the first reach, for the threads to be busy with their first chunks.
    std::chrono::milliseconds pause{0};
    friend void PrintTo(const FillCase& fill, std::ostream* out) { *out << fill.what; }
};

class FaultAheadFill : public ::testing::TestWithParam<FillCase> {};

// A filler that writes fresh memory in batches, reaching each batch's end first as the
// viewer's cycle table does, keeps every value it wrote while the threads fault in the chunks
// ahead of it; so does one that reaches the end at once (it waits for the chunks being faulted
// in), even when it writes there first. A zero written after the filler's value would show:
// no byte of the values is zero.
TEST_P(FaultAheadFill, EveryValueWrittenIsKept) {
    const FillCase& fill = GetParam();
    const auto value = [](std::size_t i) {
        return static_cast<std::int64_t>(i | 0x0101010101010101u);
    };
    // Not value-initialised: fresh pages, as a reserved column's are.
    const std::unique_ptr<std::int64_t[]> memory(new std::int64_t[fill.values]);
    {
        FaultAhead ahead(memory.get(), fill.values * sizeof(std::int64_t));
        std::this_thread::sleep_for(fill.pause);
        const std::size_t batch = fill.batch == 0 ? fill.values : fill.batch;
        for (std::size_t at = 0; at < fill.values; at += batch) {
            const std::size_t end = std::min(fill.values, at + batch);
            ahead.reach(memory.get() + end);
            for (std::size_t k = at; k < end; ++k) {
                const std::size_t i = fill.backwards ? (fill.from + fill.values - k) % fill.values
                                                     : (fill.from + k) % fill.values;
                memory[i] = value(i);
            }
        }
    }
    std::size_t wrong = 0;
    for (std::size_t i = 0; i < fill.values; ++i) {
        wrong += memory[i] == value(i) ? 0 : 1;
    }
    EXPECT_EQ(wrong, 0u);
}

constexpr std::size_t kMiB = std::size_t{1} << 20;

INSTANTIATE_TEST_SUITE_P(
    Fills, FaultAheadFill,
    ::testing::Values(FillCase{"batches of a cycle batch", 96 * kMiB / 8, 32768},
                      FillCase{"uneven batches and a partial last page", 40 * kMiB / 8 + 3, 7777},
                      FillCase{"all at once", 96 * kMiB / 8, 0},
                      // Straight into the chunks the threads began first, against them.
                      FillCase{"all at once from the threads' first chunks", 96 * kMiB / 8, 0,
                               3 * kMiB, true, std::chrono::milliseconds{1}},
                      FillCase{"too small for threads", kMiB / 8, 1000}),
    testing::NameFromWhat{});

// The destructor ends the threads with chunks never taken.
TEST(FaultAhead, AFillerMayStopHalfway) {
    const std::size_t values = 200 * kMiB / 8;
    const std::unique_ptr<std::int64_t[]> memory(new std::int64_t[values]);
    FaultAhead ahead(memory.get(), values * sizeof(std::int64_t));
    ahead.reach(memory.get() + values / 2);
    memory[0] = 1;
}

}  // namespace
}  // namespace quorl
