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

// Faults in `bytes` of fresh memory from `begin` on several threads at once, writing a zero
// byte to each page (which fresh memory holds anyway). On a virtual machine the first touch of
// a page costs more than the work that fills it (the host backs the page then), and a thread
// filling hundreds of megabytes alone pays for every page in turn. Nothing else may use the
// memory meanwhile. Below some tens of megabytes the threads would cost more than they save,
// and the pages are left to be faulted in as they are filled.
void fault_in(void* begin, std::size_t bytes);

// The same for the reserved room of a vector beyond its elements, before it is filled.
template <typename T>
void fault_in_reserved(std::vector<T>& values) {
    fault_in(values.data() + values.size(), (values.capacity() - values.size()) * sizeof(T));
}

}  // namespace quorl
