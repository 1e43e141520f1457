#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace quorl {

// Asks the kernel to back a large vector's reserved memory with huge pages. Filling hundreds of
// megabytes of fresh memory costs more in page faults than in the work itself; with 2 MiB pages
// there are 512 times fewer. Only a hint: small vectors and kernels that ignore it lose nothing.
template <typename T>
void advise_huge_pages(std::vector<T>& values) {
    constexpr std::uintptr_t kHugePage = std::uintptr_t{2} << 20;
    const auto begin = reinterpret_cast<std::uintptr_t>(values.data());
    const std::uintptr_t end = begin + values.capacity() * sizeof(T);
    const std::uintptr_t first = (begin + kHugePage - 1) & ~(kHugePage - 1);
    if (end > first + kHugePage) {
        // The aligned address lies inside the vector's own block; only the kernel reads it.
        ::madvise(reinterpret_cast<void*>(first),  // NOLINT(performance-no-int-to-ptr)
                  (end - first) & ~(kHugePage - 1), MADV_HUGEPAGE);
    }
}

}  // namespace quorl
