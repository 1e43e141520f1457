#include "record_service.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <vector>

#include "commands.h"
#include "core/listener.h"
#include "core/recorder.h"
#include "core/socket.h"

namespace quorl::cli {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kBacklog = 64;
constexpr auto kSpaceCheckInterval = std::chrono::seconds{1};
// Stopping reads what the probes have sent already; a probe that never pauses must not keep
// the service from stopping.
constexpr auto kDrainLimit = std::chrono::seconds{2};
// Connections taken per wake-up and listener, so that a flood of them cannot starve the clients.
constexpr int kAcceptsPerWake = 64;
constexpr std::uint64_t kLargestResumeMargin = std::uint64_t{64} << 20;

// A line of the service on standard output, flushed at once like the recorder's own.
[[gnu::format(printf, 1, 2)]] void say(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    std::vprintf(format, arguments);
    va_end(arguments);
    std::fflush(stdout);
}

// Why the service cannot start, on standard error.
[[gnu::format(printf, 1, 2)]] void fail(const char* format, ...) {
    std::fputs("quorl record: ", stderr);
    va_list arguments;
    va_start(arguments, format);
    std::vfprintf(stderr, format, arguments);
    va_end(arguments);
    std::fputc('\n', stderr);
}

const char* signal_name(int signal_number) {
    switch (signal_number) {
        case SIGINT:
            return "SIGINT";
        case SIGTERM:
            return "SIGTERM";
        case SIGHUP:
            return "SIGHUP";
        default:
            return "a signal";
    }
}

// The stop signals, blocked and delivered through a descriptor, so that the wait in poll(2)
// ends as soon as one arrives and nothing runs inside a signal handler. They stay blocked to
// the end: a second Ctrl+C must not kill the service while it finishes its files.
class StopSignals {
  public:
    StopSignals() {
        sigemptyset(&mask_);
        for (const int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
            sigaddset(&mask_, signal_number);
        }
        if (::pthread_sigmask(SIG_BLOCK, &mask_, nullptr) == 0) {
            fd_ = ::signalfd(-1, &mask_, SFD_NONBLOCK | SFD_CLOEXEC);
        }
    }
    ~StopSignals() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

    int fd() const { return fd_; }
    // The signal that arrived; 0 when none did.
    int take() {
        signalfd_siginfo info{};
        return ::read(fd_, &info, sizeof info) == static_cast<long>(sizeof info)
                   ? static_cast<int>(info.ssi_signo)
                   : 0;
    }

  private:
    sigset_t mask_{};
    int fd_ = -1;
};

// Every accepted connection is a socket; poll(2) waits on its descriptor.
int descriptor_of(const Recorder::ClientInfo& client) {
    const auto* socket = dynamic_cast<const AbstractSocket*>(client.endpoint);
    return socket != nullptr ? socket->sock() : -1;
}

// Takes the connections waiting at a listener. Returns 0, or the error that keeps a waiting
// connection from being taken (no descriptor or memory left), which poll(2) would report again
// at once.
template <typename Listener>
int accept_pending(Listener& listener, Recorder& recorder) {
    for (int taken = 0; taken < kAcceptsPerWake; ++taken) {
        errno = 0;
        auto socket = listener.accept(access::NonBlocking);
        if (!socket) {
            const int error = errno;
            return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM ? error
                                                                                             : 0;
        }
        recorder.add_client(std::move(socket));
    }
    return 0;
}

// A service with many probes needs a descriptor per probe; the soft limit is often 1024.
void raise_descriptor_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

// The address a TCP listener has bound, as a user writes it, and whether only this machine
// reaches it.
struct BoundAddress {
    std::string text;
    bool loopback = false;
};

BoundAddress bound_address(int sock) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    BoundAddress bound;
    if (::getsockname(sock, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        bound.text = "(unknown address)";
        return bound;
    }
    char host[INET6_ADDRSTRLEN] = {};
    if (address.ss_family == AF_INET6) {
        const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
        ::inet_ntop(AF_INET6, &v6.sin6_addr, host, sizeof host);
        bound.text = std::string(1, '[').append(host).append("]:").append(
            std::to_string(ntohs(v6.sin6_port)));
        bound.loopback = IN6_IS_ADDR_LOOPBACK(&v6.sin6_addr) ||
                         (IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr) && v6.sin6_addr.s6_addr[12] == 127);
    } else {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
        ::inet_ntop(AF_INET, &v4.sin_addr, host, sizeof host);
        bound.text = std::string(host) + ":" + std::to_string(ntohs(v4.sin_port));
        bound.loopback = (ntohl(v4.sin_addr.s_addr) >> 24) == 127;
    }
    return bound;
}

// Keeps `min_free` bytes free on the folder's file system: pauses the recorder below it and
// resumes it once the margin above it is free again. Looks once a second, which a file
// system far from full never notices and a recording fills by at most a second's worth.
class FreeSpaceWatch {
  public:
    FreeSpaceWatch(std::string folder, std::uint64_t min_free)
        : folder_(std::move(folder)), min_free_(min_free) {}

    // How long poll(2) may wait before the next look; -1 when there is nothing to watch.
    int timeout_ms() const {
        if (min_free_ == 0) {
            return -1;
        }
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(next_ - Clock::now());
        return static_cast<int>(std::max<std::int64_t>(left.count(), 0));
    }

    void check_if_due(Recorder& recorder) {
        if (min_free_ != 0 && Clock::now() >= next_) {
            check(recorder);
        }
    }

    void check(Recorder& recorder) {
        next_ = Clock::now() + kSpaceCheckInterval;
        if (min_free_ == 0) {
            return;
        }
        struct statvfs info {};
        if (::statvfs(folder_.c_str(), &info) != 0) {
            if (!reported_failure_) {
                say("[Recorder] Cannot read the free space on %s: %s; recording goes on\n",
                    folder_.c_str(), std::strerror(errno));
            }
            reported_failure_ = true;
            return;
        }
        reported_failure_ = false;
        // What an unprivileged writer may still use, as df shows it.
        const std::uint64_t block = info.f_frsize != 0 ? info.f_frsize : info.f_bsize;
        const std::uint64_t free = static_cast<std::uint64_t>(info.f_bavail) * block;
        const std::uint64_t resume_at = min_free_ + resume_margin(min_free_);
        if (!recorder.paused() && free < min_free_) {
            // Finished before the message, so that whoever reads it finds the files complete.
            recorder.pause();
            say("[Recorder] Free space on %s is %s, below the %s to keep free (--min-free): "
                "open files finished, recording paused; probes stay connected and what they "
                "send is dropped until %s are free\n",
                folder_.c_str(), format_byte_size(free).c_str(),
                format_byte_size(min_free_).c_str(), format_byte_size(resume_at).c_str());
        } else if (recorder.paused() && free >= resume_at) {
            recorder.resume();
            say("[Recorder] Free space on %s is %s again: recording resumed; each normal-mode "
                "stream goes on in a new file from its next cycle start (its first file's name "
                "with _2, _3 ...), blackbox clients capture their next overrun\n",
                folder_.c_str(), format_byte_size(free).c_str());
        }
    }

  private:
    std::string folder_;
    std::uint64_t min_free_;
    Clock::time_point next_ = Clock::now();
    bool reported_failure_ = false;
};

// Why a local listener could not listen, with what the user can do about it.
std::string local_listen_failure(const std::string& path, std::error_code error) {
    std::string text = "cannot listen on " + path + ": " + error.message();
    struct stat info {};
    if (error == std::errc::address_in_use && ::lstat(path.c_str(), &info) == 0) {
        text += S_ISSOCK(info.st_mode)
                    ? " (another recorder is listening there; --socket chooses another path)"
                    : " (a file that is not a socket is in the way; --socket chooses another path)";
    }
    return text;
}

// The positions of the clients that poll(2) found readable, closed or failed.
void collect_ready(const std::vector<pollfd>& fds, std::size_t first_client,
                   std::vector<std::size_t>& ready) {
    ready.clear();
    for (std::size_t i = first_client; i < fds.size(); ++i) {
        if (fds[i].revents != 0) {
            ready.push_back(i - first_client);
        }
    }
}

}  // namespace

std::uint64_t resume_margin(std::uint64_t min_free) {
    return std::min(min_free, kLargestResumeMargin);
}

int run_record_service(const RecordSettings& settings) {
    // A closed standard output must not end the service (and its files) with SIGPIPE.
    ::signal(SIGPIPE, SIG_IGN);
    StopSignals signals;
    if (signals.fd() < 0) {
        fail("cannot watch for stop signals: %s", std::strerror(errno));
        return kExitFailed;
    }
    raise_descriptor_limit();

    LocalListener local(settings.socket_path);
    if (const auto error = local.listen(kBacklog)) {
        fail("%s", local_listen_failure(local_socket_path(settings.socket_path), error).c_str());
        return kExitUsage;
    }
    std::unique_ptr<TcpListener> tcp;
    if (settings.tcp) {
        tcp = std::make_unique<TcpListener>(settings.tcp->host, settings.tcp->port);
        if (const auto error = tcp->listen(kBacklog)) {
            const bool bracket = settings.tcp->host.find(':') != std::string::npos;
            fail("cannot listen on %s%s%s:%u: %s", bracket ? "[" : "", settings.tcp->host.c_str(),
                 bracket ? "]" : "", static_cast<unsigned>(settings.tcp->port),
                 error.message().c_str());
            return kExitUsage;
        }
    }

    // After the listeners: a service that cannot listen leaves no folder behind.
    std::unique_ptr<Recorder> recorder;
    try {
        recorder = std::make_unique<Recorder>(settings.folder, settings.pre_duration,
                                              settings.post_duration);
    } catch (const std::filesystem::filesystem_error& error) {
        std::error_code ignored;
        if (std::filesystem::exists(settings.folder, ignored) &&
            !std::filesystem::is_directory(settings.folder, ignored)) {
            fail("cannot record into %s: it exists and is not a folder", settings.folder.c_str());
        } else {
            fail("cannot create the folder %s: %s", settings.folder.c_str(),
                 error.code().message().c_str());
        }
        return kExitUsage;
    }
    if (::access(settings.folder.c_str(), W_OK | X_OK) != 0) {
        fail("cannot write into %s: %s", settings.folder.c_str(), std::strerror(errno));
        return kExitUsage;
    }

    const std::string space_rule =
        settings.min_free == 0
            ? std::string("free space not watched")
            : std::string("pausing below ") + format_byte_size(settings.min_free) + " free";
    say("[Recorder] Recording into %s (blackbox: %.9g s before an overrun, %.9g s after the last; "
        "%s)\n",
        settings.folder.c_str(), std::chrono::duration<double>(recorder->pre_duration()).count(),
        std::chrono::duration<double>(recorder->post_duration()).count(), space_rule.c_str());
    say("[Recorder] Listening on %s\n", local_socket_path(settings.socket_path).c_str());
    if (tcp) {
        const BoundAddress bound = bound_address(tcp->sock());
        say("[Recorder] Listening on %s (TCP)\n", bound.text.c_str());
        if (!bound.loopback) {
            say("[Recorder] TCP on %s is open to other machines, without authentication: whoever "
                "reaches it "
                "can send recordings\n",
                bound.text.c_str());
        }
    }

    FreeSpaceWatch space(settings.folder, settings.min_free);
    space.check(*recorder);

    // Slots of the descriptors poll(2) waits on: the signals, the two listeners, then one per
    // client in the recorder's order. An absent listener has -1, which poll(2) skips; so
    // do both listeners for a second after connections could not be taken (no descriptor
    // left), which poll(2) would otherwise report again at once.
    enum : std::size_t { kSignalSlot, kLocalSlot, kTcpSlot, kFirstClientSlot };
    std::vector<pollfd> fds;
    std::vector<std::size_t> ready;
    Clock::time_point accept_again{};
    bool accept_failing = false;  // said once until a connection is taken again
    auto accepting = [&] { return Clock::now() >= accept_again; };
    auto fill = [&](bool with_signals) {
        fds.clear();
        fds.push_back({with_signals ? signals.fd() : -1, POLLIN, 0});
        fds.push_back({accepting() ? local.sock() : -1, POLLIN, 0});
        fds.push_back({tcp && accepting() ? tcp->sock() : -1, POLLIN, 0});
        for (std::size_t position = 0; position < recorder->client_count(); ++position) {
            fds.push_back({descriptor_of(recorder->client(position)), POLLIN, 0});
        }
    };
    // Reads the ready clients before accepting: the pass refers to clients by position.
    // False when connections are waiting that could not be taken.
    auto serve = [&] {
        collect_ready(fds, kFirstClientSlot, ready);
        recorder->process_clients(ready);
        int error = 0;
        if (fds[kLocalSlot].revents != 0) {
            error = accept_pending(local, *recorder);
        }
        if (tcp && fds[kTcpSlot].revents != 0 && error == 0) {
            error = accept_pending(*tcp, *recorder);
        }
        if (error != 0) {
            if (!accept_failing) {
                say("[Recorder] Cannot accept more connections for now: %s; trying again every "
                    "second\n",
                    std::strerror(error));
            }
            accept_failing = true;
            accept_again = Clock::now() + std::chrono::seconds{1};
        } else if (fds[kLocalSlot].revents != 0 || fds[kTcpSlot].revents != 0) {
            accept_failing = false;
        }
        return error == 0;
    };
    auto timeout_ms = [&] {
        int timeout = space.timeout_ms();
        if (!accepting()) {
            const auto left =
                std::chrono::ceil<std::chrono::milliseconds>(accept_again - Clock::now());
            const int wait = static_cast<int>(std::max<std::int64_t>(left.count(), 0));
            timeout = timeout < 0 ? wait : std::min(timeout, wait);
        }
        return timeout;
    };

    int stop_signal = 0;
    while (stop_signal == 0) {
        fill(true);
        const int result = ::poll(fds.data(), fds.size(), timeout_ms());
        if (result < 0 && errno != EINTR) {
            say("[Recorder] Cannot wait for probes: %s; stopping\n", std::strerror(errno));
            recorder->close();
            return kExitFailed;
        }
        if (result > 0) {
            if (fds[kSignalSlot].revents != 0) {
                stop_signal = signals.take();
            }
            serve();
        }
        space.check_if_due(*recorder);
    }

    say("[Recorder] Stopping on %s: reading what has arrived, then finishing every open file\n",
        signal_name(stop_signal));
    const auto drain_end = Clock::now() + kDrainLimit;
    while (Clock::now() < drain_end) {
        fill(false);
        if (::poll(fds.data(), fds.size(), 0) <= 0 || !serve()) {
            break;
        }
    }
    recorder->close();
    say("[Recorder] Stopped\n");
    return kExitOk;
}

}  // namespace quorl::cli
