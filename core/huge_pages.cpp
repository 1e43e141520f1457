#include "core/huge_pages.h"

#include <algorithm>
#include <thread>

namespace quorl {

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
