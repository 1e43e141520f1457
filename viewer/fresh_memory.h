#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>

namespace quorl {

// Asks the system to back the whole 2 MiB pages inside [data, data + bytes) with huge pages
// when they are first written. The first write to fresh memory costs a page fault, which is
// expensive under a sandboxing kernel (gVisor): a huge page takes one fault where small pages
// take 512, and a table of a long recording is hundreds of MB. Only for large buffers not
// written yet; a hint, which the system may ignore.
inline void advise_huge_pages(const void* data, std::size_t bytes) {
    constexpr std::size_t kHugePage = std::size_t{2} << 20;
    const std::size_t misalignment = reinterpret_cast<std::uintptr_t>(data) % kHugePage;
    const std::size_t skip = misalignment == 0 ? 0 : kHugePage - misalignment;
    if (bytes < skip + kHugePage) {
        return;
    }
    // madvise takes a non-const pointer but changes no byte.
    char* const first = static_cast<char*>(const_cast<void*>(data)) + skip;
    ::madvise(first, (bytes - skip) / kHugePage * kHugePage, MADV_HUGEPAGE);
}

}  // namespace quorl
