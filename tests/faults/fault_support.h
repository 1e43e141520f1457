#pragma once

// What the fault tests share: forked child processes that can be killed, pipes to hand a
// child's progress to the test without sleeping, memory that survives the child, and the
// parsed contents of a tick file.

#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <poll.h>

#include <filesystem>
#include <map>

#include "core/file.h"
#include "core/listener.h"
#include "core/parser.h"
#include "core/recorder.h"

namespace quorl::testing {

// A one-way pipe. The child calls `signal`, the test blocks in `wait` until it did (or until
// the child died, which closes its end).
class Pipe {
  public:
    Pipe() {
        if (::pipe(fds_) != 0) {
            throw std::runtime_error("pipe");
        }
    }
    ~Pipe() {
        close_read();
        close_write();
    }
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;

    void signal(char what = '!') {
        while (::write(fds_[1], &what, 1) < 0 && errno == EINTR) {
        }
    }
    // The next byte; nullopt once every writer has gone.
    std::optional<char> wait() {
        char what = 0;
        long n = 0;
        while ((n = ::read(fds_[0], &what, 1)) < 0 && errno == EINTR) {
        }
        return n == 1 ? std::optional<char>(what) : std::nullopt;
    }
    void close_read() { close_end(0); }
    void close_write() { close_end(1); }
    int read_fd() const { return fds_[0]; }

  private:
    void close_end(int end) {
        if (fds_[end] >= 0) {
            ::close(fds_[end]);
            fds_[end] = -1;
        }
    }
    int fds_[2] = {-1, -1};
};

// A forked copy of the test running `body`, then leaving with _exit (no test framework, no
// exit handlers). Killed and reaped when the object goes, if still running.
class ChildProcess {
  public:
    explicit ChildProcess(const std::function<int()>& body) {
        std::fflush(stdout);
        std::fflush(stderr);
        pid_ = ::fork();
        if (pid_ < 0) {
            throw std::runtime_error("fork");
        }
        if (pid_ == 0) {
            const int status = body();
            std::fflush(stdout);
            ::_exit(status);
        }
    }
    ~ChildProcess() {
        if (pid_ > 0 && !status_) {
            ::kill(pid_, SIGKILL);
            wait();
        }
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }
    void kill(int signal_number) { ::kill(pid_, signal_number); }
    // The wait status (as from waitpid) once the child has ended.
    int wait() {
        if (!status_) {
            int status = 0;
            while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
            }
            status_ = status;
        }
        return *status_;
    }

  private:
    pid_t pid_ = -1;
    std::optional<int> status_;
};

inline std::string describe_status(int status) {
    if (WIFEXITED(status)) {
        return "exit status " + std::to_string(WEXITSTATUS(status));
    }
    if (WIFSIGNALED(status)) {
        return std::string("signal ") + ::strsignal(WTERMSIG(status));
    }
    return "status " + std::to_string(status);
}

// A T in memory shared with every child forked after it was made, so that what a child
// published is still there after it was killed. T must be safe to share across processes
// (plain data, lock-free atomics).
template <typename T>
class Shared {
  public:
    Shared() {
        void* memory =
            ::mmap(nullptr, sizeof(T), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (memory == MAP_FAILED) {
            throw std::runtime_error("mmap");
        }
        value_ = new (memory) T();
    }
    ~Shared() {
        value_->~T();
        ::munmap(value_, sizeof(T));
    }
    Shared(const Shared&) = delete;
    Shared& operator=(const Shared&) = delete;

    T* operator->() const { return value_; }
    T& operator*() const { return *value_; }

  private:
    T* value_ = nullptr;
};

// A tick file as the parser reads it.
struct ParsedFile {
    bool opened = false;
    TickHeader header;
    StreamStop stop;
    std::vector<std::int64_t> samples;  // ns since start

    bool ended() const { return stop.end == StreamEnd::Sentinel; }
};

inline ParsedFile parse_file(const std::string& path) {
    ParsedFile parsed;
    auto file = std::make_unique<File>(path);
    if (file->open(access::Read)) {
        return parsed;
    }
    parsed.opened = true;
    Parser parser(std::move(file));
    parser.load_header();
    parser.load_samples();
    parsed.header = parser.header();
    parsed.stop = parser.stream_stop();
    parsed.samples = parser.samples();
    return parsed;
}

// The instants a test's probe logs: one every `step` from `first`, all within one reference
// span unless the test asks for more, so that only the first tick is a reference command.
struct TickPlan {
    std::int64_t start = 1'706'745'599'250'000'000;  // 2024-01-31 23:59:59.25 UTC
    std::int64_t first = start + 1'000'000;
    std::int64_t step = 500'000;
    std::int64_t at(std::int64_t index) const { return first + index * step; }
    // The ticks 0 .. count-1 as the parser reports them: ns since the start.
    std::vector<std::int64_t> relative(std::int64_t count) const {
        std::vector<std::int64_t> ticks;
        for (std::int64_t i = 0; i < count; ++i) {
            ticks.push_back(at(i) - start);
        }
        return ticks;
    }
};

// The first `count` ticks of a plan, as a prefix check reads best in a failure message.
inline std::vector<std::int64_t> prefix(const std::vector<std::int64_t>& all, std::size_t count) {
    return {all.begin(), all.begin() + static_cast<std::ptrdiff_t>(std::min(count, all.size()))};
}

// Every tick file in `folder`, parsed, by the thread name in its header.
inline std::map<std::string, ParsedFile> parse_folder(const std::string& folder) {
    std::map<std::string, ParsedFile> files;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        ParsedFile parsed = parse_file(entry.path().string());
        files[parsed.header.thread] = std::move(parsed);
    }
    return files;
}

// Polls `done` (a few thousand times, half a millisecond apart) until it holds; false if it
// never did, so that a broken component fails the test instead of hanging it.
template <typename Done>
bool eventually(Done done) {
    for (int attempt = 0; attempt < 20'000; ++attempt) {
        if (done()) {
            return true;
        }
        ::usleep(500);
    }
    return false;
}

// The recorder service as a user runs it, for a child process: listens on `socket_path`,
// tells `ready`, then accepts and processes, pausing half a millisecond between passes, until
// `stop_fd` reaches its end (-1: never) and every client has gone.
inline int serve_recordings(const std::string& socket_path, const std::string& folder, Pipe& ready,
                            int stop_fd) {
    LocalListener listener(socket_path);
    if (listener.listen(16)) {
        return 3;
    }
    Recorder recorder(folder, std::chrono::seconds{2}, std::chrono::seconds{2});
    ready.signal();
    bool stopping = false;
    for (;;) {
        while (auto socket = listener.accept(access::NonBlocking)) {
            recorder.add_client(std::move(socket));
        }
        recorder.process();
        if (stopping && recorder.client_count() == 0) {
            return 0;
        }
        if (stop_fd >= 0 && !stopping) {
            pollfd watch{stop_fd, POLLIN, 0};
            char ignored = 0;
            stopping = ::poll(&watch, 1, 0) > 0 && ::read(stop_fd, &ignored, 1) <= 0;
        }
        ::usleep(500);
    }
}

}  // namespace quorl::testing
