/*
 * Formats each message in full, then delivers it under one mutex to the installed sink or, without
 * one, to standard output.
 */
#include "log.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <utility>

namespace quorl {
namespace {

// Built on first use, so logging during static initialisation finds it ready.
std::mutex& sink_mutex() {
    static std::mutex mutex;
    return mutex;
}

LogSink& current_sink() {
    static LogSink sink;
    return sink;
}

}  // namespace

LogSink set_log_sink(LogSink sink) {
    std::lock_guard lock(sink_mutex());
    return std::exchange(current_sink(), std::move(sink));
}

void log_message(const char* format, ...) {
    std::va_list arguments;
    va_start(arguments, format);
    // The measuring pass uses up `arguments`; the writing pass needs its own copy.
    std::va_list again;
    va_copy(again, arguments);
    const int length = std::vsnprintf(nullptr, 0, format, arguments);
    va_end(arguments);
    // A failed format (negative length) still delivers an empty message.
    std::string text(length > 0 ? static_cast<std::size_t>(length) : 0, '\0');
    if (length > 0) {
        // For "abc", length 3, the limit is 4: the NUL lands on the string's own terminator.
        std::vsnprintf(text.data(), text.size() + 1, format, again);
    }
    va_end(again);

    std::lock_guard lock(sink_mutex());
    if (current_sink()) {
        current_sink()(text);
        return;
    }
    std::fwrite(text.data(), 1, text.size(), stdout);
    // Messages are rare; flushing keeps them in order with the program's own output when piped.
    std::fflush(stdout);
}

}  // namespace quorl
