#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <thread>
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

// Faults in fresh memory ahead of one thread that fills it from the front, while it fills:
// threads of its own take the memory's chunks in order and fault in each as `fault_in` does,
// and the filler, before it writes below an address, takes the chunks up to there that no
// thread has begun (its own writes fault those in) and waits for those being faulted in. So
// the pages are ready for the filler without the wait of faulting them all first, and no
// zero is ever written where it wrote. Below `fault_in`'s size nothing runs. Created and used
// by the filling thread; the memory must stay allocated until it is destroyed.
class FaultAhead {
  public:
    FaultAhead() = default;
    FaultAhead(void* begin, std::size_t bytes);
    // Stops the threads (the chunks they have not begun are left to the filler) and waits.
    ~FaultAhead();
    FaultAhead(const FaultAhead&) = delete;
    FaultAhead& operator=(const FaultAhead&) = delete;

    // Returns once the filler may write anywhere below `end` (past the memory: all of it).
    void reach(const void* end) {
        if (reinterpret_cast<std::uintptr_t>(end) > reached_) {
            reach_slowly(reinterpret_cast<std::uintptr_t>(end));
        }
    }

  private:
    struct Shared;
    void reach_slowly(std::uintptr_t end);
    void fault_chunks();

    unsigned char* begin_ = nullptr;
    std::size_t bytes_ = 0;
    std::size_t chunks_ = 0;
    // The filler may write below this address; all of it once every chunk is taken.
    std::uintptr_t reached_ = UINTPTR_MAX;
    std::size_t next_ = 0;  // the first chunk the filler has not taken
    std::unique_ptr<Shared> shared_;
    std::vector<std::thread> threads_;
};

// The same for the reserved room of a vector beyond its elements.
template <typename T>
std::unique_ptr<FaultAhead> fault_ahead_reserved(std::vector<T>& values) {
    return std::make_unique<FaultAhead>(values.data() + values.size(),
                                        (values.capacity() - values.size()) * sizeof(T));
}

}  // namespace quorl
