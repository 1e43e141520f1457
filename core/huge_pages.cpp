#include "core/huge_pages.h"

#include <algorithm>
#include <atomic>
#include <thread>

namespace quorl {

namespace {

// Pages faulted in at a time by one thread of a FaultAhead: four huge pages.
constexpr std::size_t kChunk = std::size_t{8} << 20;

// Writes a zero byte to each page of `bytes` from `first` (all of them fresh memory).
void touch_pages(unsigned char* first, std::size_t bytes) {
    constexpr std::size_t kPage = 4096;
    auto* const touched = static_cast<volatile unsigned char*>(first);
    for (std::size_t at = 0; at < bytes; at += kPage) {
        touched[at] = 0;
    }
}

}  // namespace

struct FaultAhead::Shared {
    enum : int { Untouched = 0, Faulting = 1, Ready = 2 };
    explicit Shared(std::size_t chunks) : state(chunks) {}
    std::vector<std::atomic<int>> state;
    // The threads start behind the first chunk, which the filler writes at once.
    std::atomic<std::size_t> next_claim{1};
    std::atomic<bool> stopping{false};
};

FaultAhead::FaultAhead(void* begin, std::size_t bytes) {
    constexpr std::size_t kLeastBytes = std::size_t{32} << 20;
    constexpr unsigned kMostThreads = 8;
    const unsigned threads = std::min(std::thread::hardware_concurrency(), kMostThreads);
    if (bytes < kLeastBytes || threads < 2) {
        return;
    }
    begin_ = static_cast<unsigned char*>(begin);
    bytes_ = bytes;
    chunks_ = (bytes + kChunk - 1) / kChunk;
    reached_ = reinterpret_cast<std::uintptr_t>(begin_);
    shared_ = std::make_unique<Shared>(chunks_);
    threads_.reserve(threads);
    for (unsigned t = 0; t < threads; ++t) {
        threads_.emplace_back([this] { fault_chunks(); });
    }
}

FaultAhead::~FaultAhead() {
    if (shared_) {
        shared_->stopping.store(true, std::memory_order_relaxed);
    }
    for (std::thread& thread : threads_) {
        thread.join();
    }
}

void FaultAhead::fault_chunks() {
    Shared& shared = *shared_;
    while (!shared.stopping.load(std::memory_order_relaxed)) {
        const std::size_t chunk = shared.next_claim.fetch_add(1, std::memory_order_relaxed);
        if (chunk >= chunks_) {
            return;
        }
        int untouched = Shared::Untouched;
        if (!shared.state[chunk].compare_exchange_strong(untouched, Shared::Faulting,
                                                         std::memory_order_acquire)) {
            continue;  // the filler got there first
        }
        const std::size_t from = chunk * kChunk;
        touch_pages(begin_ + from, std::min(kChunk, bytes_ - from));
        // Releases the zeros, so that the filler's writes come after them.
        shared.state[chunk].store(Shared::Ready, std::memory_order_release);
        shared.state[chunk].notify_all();
    }
}

void FaultAhead::reach_slowly(std::uintptr_t end) {
    const auto begin = reinterpret_cast<std::uintptr_t>(begin_);
    if (end <= begin) {
        return;
    }
    const std::size_t last = std::min(chunks_ - 1, (end - 1 - begin) / kChunk);
    for (; next_ <= last; ++next_) {
        std::atomic<int>& state = shared_->state[next_];
        int untouched = Shared::Untouched;
        if (state.compare_exchange_strong(untouched, Shared::Ready, std::memory_order_acquire)) {
            continue;  // the filler's own: its writes fault the pages in
        }
        for (int seen = untouched; seen != Shared::Ready;
             seen = state.load(std::memory_order_acquire)) {
            state.wait(seen, std::memory_order_acquire);
        }
    }
    reached_ = next_ == chunks_ ? UINTPTR_MAX : begin + next_ * kChunk;
}

void fault_in(void* begin, std::size_t bytes) {
    constexpr std::size_t kPage = 4096;
    constexpr std::size_t kLeastBytes = std::size_t{32} << 20;
    // More threads than this find the host's memory the bottleneck.
    constexpr unsigned kMostThreads = 8;
    const unsigned threads = std::min(std::thread::hardware_concurrency(), kMostThreads);
    if (bytes < kLeastBytes || threads < 2) {
        return;
    }
    auto* const first = static_cast<volatile unsigned char*>(begin);
    // Whole pages to each thread, so that no two threads touch one page.
    const std::size_t pages = (bytes + kPage - 1) / kPage;
    const std::size_t per_thread = (pages + threads - 1) / threads;
    std::vector<std::thread> running;
    running.reserve(threads);
    for (unsigned t = 0; t < threads; ++t) {
        const std::size_t from = t * per_thread * kPage;
        const std::size_t to = std::min(bytes, (t + 1) * per_thread * kPage);
        if (from >= to) {
            break;
        }
        running.emplace_back([first, from, to] {
            for (std::size_t at = from; at < to; at += kPage) {
                first[at] = 0;
            }
        });
    }
    for (std::thread& thread : running) {
        thread.join();
    }
}

}  // namespace quorl
