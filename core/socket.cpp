/*
 * Stream sockets over one descriptor, `sock_`, for Unix-domain and TCP connections. The shared
 * base moves bytes, waits and closes; the two derived types differ in how `do_open` creates and
 * connects the descriptor, and each can instead adopt one that already exists. A `sock_` of -1
 * means there is nothing to close.
 */
#include "socket.h"

#include "socket_setup.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quorl {

namespace {

constexpr std::uint32_t kSocketModes = access::ReadWrite | access::NonBlocking;

// Connecting passes the whole structure, and peers built elsewhere must agree on its size.
static_assert(sizeof(sockaddr_un) == 110);

}  // namespace

using socket_setup::add_nonblocking;
using socket_setup::drop;

std::string local_socket_path(std::string_view path) {
    // One byte stays free for the terminating zero: `sun_path` holds 108 bytes, so a 120-byte path
    // is cut to its first 107.
    return std::string(path.substr(0, sizeof(sockaddr_un::sun_path) - 1));
}

AbstractSocket::AbstractSocket() : AbstractIO(kSocketModes) {}

AbstractSocket::AbstractSocket(int sock, access::Mode mode)
    : AbstractIO(kSocketModes, mode), sock_(sock) {}

long AbstractSocket::read(void* buffer, long size) {
    return ::read(sock_, buffer, static_cast<std::size_t>(size));
}

long AbstractSocket::write(const void* data, long size) {
    // A probe's process must survive its recorder going away: report EPIPE, never SIGPIPE.
    return ::send(sock_, data, static_cast<std::size_t>(size), MSG_NOSIGNAL);
}

// MSG_DONTWAIT makes this one call non-blocking even on a blocking descriptor: a full send buffer
// gives -1 with EAGAIN.
long AbstractSocket::try_write(const void* data, long size) {
    return ::send(sock_, data, static_cast<std::size_t>(size), MSG_NOSIGNAL | MSG_DONTWAIT);
}

// A timeout returns no error, just as readiness does, so only the next write tells them apart. A
// negative timeout waits without limit.
std::error_code AbstractSocket::wait_writable(std::chrono::milliseconds timeout) {
    pollfd descriptor{sock_, POLLOUT, 0};
    const int result = ::poll(&descriptor, 1, static_cast<int>(timeout.count()));
    return result < 0 ? from_errno(errno) : std::error_code{};
}

std::error_code AbstractSocket::do_close() {
    if (sock_ == -1) {
        return {};
    }
    ::shutdown(sock_, SHUT_RDWR);
    const int result = ::close(sock_);
    const int error = errno;
    // Reset even when close fails, so that a second call returns early instead of closing a number
    // the process may have reused.
    sock_ = -1;
    return result == 0 ? std::error_code{} : from_errno(error);
}

LocalSocket::LocalSocket(std::string_view path) : path_(path) {}

LocalSocket::LocalSocket(int sock, access::Mode mode) : AbstractSocket(sock, mode) {}

LocalSocket::~LocalSocket() { close(); }

std::error_code LocalSocket::do_open(access::Mode mode) {
    // Close-on-exec so that a child process never inherits the connection.
    sock_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (sock_ < 0) {
        return from_errno(errno);
    }
    socket_setup::enlarge_send_buffer(sock_);
    if ((mode & access::NonBlocking) && !add_nonblocking(sock_)) {
        return drop(sock_);
    }
    // With an empty path the socket is created but left unconnected, and opening still succeeds.
    if (!path_.empty()) {
        const sockaddr_un address = socket_setup::unix_address(path_);
        if (::connect(sock_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            return drop(sock_);
        }
    }
    return {};
}

TcpSocket::TcpSocket(std::string_view host, std::uint16_t port) : host_(host), port_(port) {}

TcpSocket::TcpSocket(int sock, access::Mode mode) : AbstractSocket(sock, mode) {}

TcpSocket::~TcpSocket() {
    if (is_open()) {
        close();
    }
}

std::error_code TcpSocket::do_open(access::Mode mode) {
    const std::string service = std::to_string(port_);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    // getaddrinfo returns codes of its own, not errno values, so each failure is reported as
    // EADDRNOTAVAIL.
    if (::getaddrinfo(host_.c_str(), service.c_str(), &hints, &found) != 0) {
        return from_errno(EADDRNOTAVAIL);
    }
    // Why the last address failed is what the caller hears (refused, unreachable, timed out).
    int failure = ECONNREFUSED;
    for (const addrinfo* address = found; address != nullptr; address = address->ai_next) {
        sock_ = ::socket(address->ai_family, address->ai_socktype | SOCK_CLOEXEC,
                         address->ai_protocol);
        if (sock_ < 0) {
            failure = errno;
            continue;
        }
        // The socket is still blocking here, so the result is final; a non-blocking connect could
        // return EINPROGRESS and be taken for a failure.
        if (::connect(sock_, address->ai_addr, address->ai_addrlen) == 0) {
            break;
        }
        failure = errno;
        ::close(sock_);
        // Without this, a closed descriptor from the last address would pass the check after the
        // loop as connected.
        sock_ = -1;
    }
    ::freeaddrinfo(found);
    if (sock_ < 0) {
        return from_errno(failure);
    }
    socket_setup::set_no_delay(sock_);
    if ((mode & access::NonBlocking) && !add_nonblocking(sock_)) {
        return drop(sock_);
    }
    return {};
}

}  // namespace quorl
