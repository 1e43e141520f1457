#include "core/huge_pages.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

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

}  // namespace
}  // namespace quorl
