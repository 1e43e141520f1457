#pragma once

#include <functional>
#include <string_view>

namespace quorl {

// Where the library's messages go: the recorder's, the parser's, the loading lines of the
// viewer. Each call hands over one message, usually a line ending in "\n". Standard output
// unless the program sets another sink; tests set one to read the messages.
using LogSink = std::function<void(std::string_view message)>;

// Sets the sink for every thread and returns the one before; an empty sink is standard output.
// The sink is called with a lock held, so it must not log itself.
LogSink set_log_sink(LogSink sink);

// Formats like printf and hands the text to the sink in one call. Any thread; messages of two
// threads never interleave.
[[gnu::format(printf, 1, 2)]] void log_message(const char* format, ...);

}  // namespace quorl
