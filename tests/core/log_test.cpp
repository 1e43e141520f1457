// The library's messages: one sink for every thread, each message whole.
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/log.h"
#include "support/log_capture.h"

namespace quorl {
namespace {

// Eight threads log long messages at once: every line arrives whole, none is lost.
TEST(LogSink, MessagesOfManyThreadsArriveWholeAndAllOfThem) {
    testing::LogCapture log;
    const std::string payload(300, 'x');
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([t, &payload] {
            for (int i = 0; i < 200; ++i) {
                log_message("[%d] %s %d\n", t, payload.c_str(), i);
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    std::istringstream lines(log.text());
    std::vector<int> next(8, 0);
    int count = 0;
    for (std::string line; std::getline(lines, line); ++count) {
        int thread = -1;
        int index = -1;
        char text[512] = {};
        ASSERT_EQ(std::sscanf(line.c_str(), "[%d] %511s %d", &thread, text, &index), 3) << line;
        ASSERT_EQ(text, payload) << line;
        ASSERT_EQ(index, next.at(static_cast<std::size_t>(thread))++) << "in order within a thread";
    }
    EXPECT_EQ(count, 8 * 200);
}

// A capture inside another sees only its own messages, and the outer one gets the sink back.
TEST(LogSink, ANestedSinkIsReplacedAndRestored) {
    testing::LogCapture outer;
    log_message("one %s\n", "a");
    {
        testing::LogCapture inner;
        log_message("two\n");
        EXPECT_EQ(inner.text(), "two\n");
    }
    log_message("three\n");
    EXPECT_EQ(outer.text(), "one a\nthree\n");
}

}  // namespace
}  // namespace quorl
