#pragma once

// `quorl record` run as a user runs it: a child process of the test with its standard output
// and error read through pipes, waited for with generous deadlines so that a broken service
// fails the test instead of hanging it.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace quorl::testing {

inline constexpr std::chrono::seconds kDeadline{60};

class RecordProcess {
  public:
    // Starts the program with `arguments` after "record". `before_exec` runs in the child
    // before the program starts (async-signal-safe calls only: the test may have threads).
    explicit RecordProcess(const std::vector<std::string>& arguments,
                           const std::function<void()>& before_exec = {}) {
        std::vector<std::string> words{QUORL_PROGRAM, "record"};
        words.insert(words.end(), arguments.begin(), arguments.end());
        std::vector<char*> argv;
        for (auto& word : words) {
            argv.push_back(word.data());
        }
        argv.push_back(nullptr);
        int out[2];
        int err[2];
        if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
            throw std::runtime_error("pipe");
        }
        pid_ = ::fork();
        if (pid_ < 0) {
            throw std::runtime_error("fork");
        }
        if (pid_ == 0) {
            ::dup2(out[1], STDOUT_FILENO);
            ::dup2(err[1], STDERR_FILENO);
            if (before_exec) {
                before_exec();
            }
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(out[1]);
        ::close(err[1]);
        out_fd_ = out[0];
        err_fd_ = err[0];
    }
    ~RecordProcess() {
        if (!status_) {
            ::kill(pid_, SIGKILL);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
        ::close(out_fd_);
        ::close(err_fd_);
    }
    RecordProcess(const RecordProcess&) = delete;
    RecordProcess& operator=(const RecordProcess&) = delete;

    pid_t pid() const { return pid_; }
    void signal(int signal_number) { ::kill(pid_, signal_number); }

    // Waits until standard output matches `pattern`; the match, or nothing by the deadline.
    std::optional<std::smatch> wait_for(const std::string& pattern) {
        const std::regex expression(pattern);
        const auto end = std::chrono::steady_clock::now() + kDeadline;
        for (;;) {
            std::smatch match;
            if (std::regex_search(out_, match, expression)) {
                return match;
            }
            if (std::chrono::steady_clock::now() > end ||
                !read_some(std::chrono::milliseconds{100})) {
                if (std::regex_search(out_, match, expression)) {
                    return match;
                }
                return std::nullopt;
            }
        }
    }

    // The wait status once the program has ended; nothing if it still runs at the deadline.
    std::optional<int> wait_exit() {
        const auto end = std::chrono::steady_clock::now() + kDeadline;
        while (!status_ && std::chrono::steady_clock::now() < end) {
            read_some(std::chrono::milliseconds{20});  // a full pipe must not hold the program
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                status_ = status;
            }
        }
        if (status_) {
            while (read_some(std::chrono::milliseconds{0})) {
            }
        }
        return status_;
    }
    // The exit code, or -1 for a program that did not exit normally by the deadline.
    int exit_code() {
        const auto status = wait_exit();
        return status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
    }
    bool running() {
        int status = 0;
        if (!status_ && ::waitpid(pid_, &status, WNOHANG) == pid_) {
            status_ = status;
        }
        return !status_;
    }

    // Everything read so far.
    const std::string& out() {
        read_some(std::chrono::milliseconds{0});
        return out_;
    }
    const std::string& err() {
        read_some(std::chrono::milliseconds{0});
        return err_;
    }

  private:
    // Reads what either pipe holds, waiting at most `timeout` for something; false once both
    // pipes have ended.
    bool read_some(std::chrono::milliseconds timeout) {
        pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
        if (out_ended_) {
            fds[0].fd = -1;
        }
        if (err_ended_) {
            fds[1].fd = -1;
        }
        if (out_ended_ && err_ended_) {
            return false;
        }
        if (::poll(fds, 2, static_cast<int>(timeout.count())) <= 0) {
            return true;
        }
        char buffer[4096];
        for (int i = 0; i < 2; ++i) {
            if (fds[i].revents == 0) {
                continue;
            }
            const long n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                (i == 0 ? out_ : err_).append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                (i == 0 ? out_ended_ : err_ended_) = true;
            }
        }
        return true;
    }

    pid_t pid_ = -1;
    int out_fd_ = -1;
    int err_fd_ = -1;
    bool out_ended_ = false;
    bool err_ended_ = false;
    std::string out_;
    std::string err_;
    std::optional<int> status_;
};

}  // namespace quorl::testing
