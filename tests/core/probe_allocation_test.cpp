// Counts heap allocations made while a probe logs. Global operator new is replaced for this
// whole test program, which is why this test lives in its own executable.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "core/null_io.h"
#include "core/probe.h"

namespace {
std::atomic<long> allocations{0};
}

// Counted, then served by the C allocator; both deletes hand it back there.
void* operator new(std::size_t size) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size == 0 ? 1 : size)) {
        return p;
    }
    throw std::bad_alloc();
}
// GCC cannot see that this operator new allocates with malloc, and warns on the free.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace quorl {
namespace {

TEST(ProbeAllocation, LoggingNeverAllocatesFromTheFirstTickOn) {
    Probe probe;
    auto endpoint = std::make_unique<NullIO>();
    ASSERT_FALSE(endpoint->open(access::Write));
    probe.init("process", "thread", since_epoch(), std::chrono::milliseconds{1}, 0,
               std::move(endpoint));

    const long before = allocations.load();
    // Samples, batch flushes, reference commands (a gap of 3 s) and guarded cycles.
    auto t = since_epoch();
    for (int i = 0; i < 10'000; ++i) {
        probe.log(t);
        t += std::chrono::microseconds{250};
        if (i % 1000 == 999) {
            t += std::chrono::seconds{3};
        }
    }
    for (int i = 0; i < 1000; ++i) {
        ProbeGuard guard(probe);
    }
    probe.set_threshold(std::chrono::milliseconds{2});
    probe.flush();
    EXPECT_EQ(allocations.load() - before, 0);
}

// A non-blocking endpoint whose peer has stopped reading after a while: the probe keeps
// what it cannot send in its backlog, then leaves holes, all without allocating.
class StallingIO final : public AbstractIO {
public:
    StallingIO() : AbstractIO(access::Write | access::NonBlocking, access::Write | access::NonBlocking) {}
    long read(void*, long) override { return -1; }
    long write(const void*, long size) override {
        if (taken_ > 100'000) {
            errno = EAGAIN;
            return -1;
        }
        const long n = size > 5 ? size - 5 : size;  // partial writes fill the backlog unevenly
        taken_ += n;
        return n;
    }

protected:
    std::error_code do_open(access::Mode) override { return {}; }
    std::error_code do_close() override { return {}; }

private:
    long taken_ = 0;
};

TEST(ProbeAllocation, AStalledNonBlockingPeerCostsNoAllocationEither) {
    Probe probe;
    probe.init("process", "thread", since_epoch(), std::chrono::milliseconds{1}, 0,
               std::make_unique<StallingIO>());
    const long before = allocations.load();
    auto t = since_epoch();
    for (int i = 0; i < 200'000; ++i) {
        probe.log(t);
        t += std::chrono::microseconds{250};
    }
    probe.flush();
    EXPECT_EQ(allocations.load() - before, 0);
}

}  // namespace
}  // namespace quorl
