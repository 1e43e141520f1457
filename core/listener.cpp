#include "listener.h"

#include "socket_setup.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quorl {

namespace {

using socket_setup::add_nonblocking;
using socket_setup::drop;
using socket_setup::set_no_delay;

// Takes one connection from `listening`, ready to be wrapped as a socket endpoint in `mode`;
// -1 when none is pending or it cannot be set up.
int accept_connection(int listening, access::Mode mode, bool tcp) {
    // Close-on-exec so that the recorder never leaks a client's connection into a child.
    const int sock = ::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
    if (sock < 0) {
        return -1;
    }
    if (tcp) {
        set_no_delay(sock);
    }
    if ((mode & access::NonBlocking) && !add_nonblocking(sock)) {
        ::close(sock);
        return -1;
    }
    return sock;
}

// Whether a listener answers at the socket file `address` names. A connection that is taken
// at once, or that waits in a full backlog, shows a live listener; only ECONNREFUSED shows a
// file whose listener is gone. The listener sees one connection that closes without a byte.
enum class SocketFileState { Live, Stale, Unknown };

SocketFileState probe_socket_file(const sockaddr_un& address) {
    const int sock = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (sock < 0) {
        return SocketFileState::Unknown;
    }
    const int result = ::connect(sock, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    const int error = result == 0 ? 0 : errno;
    ::close(sock);
    if (error == 0 || error == EAGAIN || error == EINPROGRESS) {
        return SocketFileState::Live;
    }
    return error == ECONNREFUSED ? SocketFileState::Stale : SocketFileState::Unknown;
}

}  // namespace

LocalListener::LocalListener(std::string_view path) : path_(path) {}

LocalListener::~LocalListener() {
    if (sock_ == -1) {
        return;
    }
    ::close(sock_);
    // Another recorder may have replaced the file since; its file is not ours to remove.
    const std::string target = local_socket_path(path_);
    struct stat info {};
    if (bound_file_ && ::lstat(target.c_str(), &info) == 0 &&
        static_cast<std::uint64_t>(info.st_dev) == file_device_ &&
        static_cast<std::uint64_t>(info.st_ino) == file_inode_) {
        ::unlink(target.c_str());
    }
}

std::error_code LocalListener::listen(int backlog) {
    if (sock_ != -1) {
        return from_errno(EALREADY);  // listening already: a second socket would leak the first
    }
    sock_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (sock_ < 0) {
        return from_errno(errno);
    }
    if (!add_nonblocking(sock_)) {
        return drop(sock_);
    }
    const std::string target = local_socket_path(path_);
    const sockaddr_un address = socket_setup::unix_address(path_);
    // A socket file left by an earlier run would make bind fail; it is replaced once nobody
    // answers there. A live listener keeps its file, so that its probes still reach it. Any
    // other kind of file is someone's data and stays: bind then fails with EADDRINUSE.
    struct stat info {};
    if (::lstat(target.c_str(), &info) == 0 && S_ISSOCK(info.st_mode)) {
        switch (probe_socket_file(address)) {
            case SocketFileState::Live:
                ::close(sock_);
                sock_ = -1;
                return from_errno(EADDRINUSE);
            case SocketFileState::Stale:
                ::unlink(target.c_str());
                break;
            case SocketFileState::Unknown:
                break;
        }
    }
    if (::bind(sock_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        return drop(sock_);
    }
    if (::listen(sock_, backlog) != 0) {
        const std::error_code error = drop(sock_);
        ::unlink(target.c_str());  // the file this call bound, of no use to anyone now
        return error;
    }
    bound_file_ = ::lstat(target.c_str(), &info) == 0;
    file_device_ = static_cast<std::uint64_t>(info.st_dev);
    file_inode_ = static_cast<std::uint64_t>(info.st_ino);
    return {};
}

std::unique_ptr<AbstractSocket> LocalListener::accept(access::Mode mode) {
    const int sock = accept_connection(sock_, mode, false);
    if (sock < 0) {
        return nullptr;
    }
    return std::make_unique<LocalSocket>(sock, mode | access::ReadWrite);
}

TcpListener::TcpListener(std::string_view bind_address, std::uint16_t port)
    : bind_address_(bind_address), port_(port) {}

TcpListener::~TcpListener() {
    if (sock_ != -1) {
        ::close(sock_);
    }
}

std::uint16_t TcpListener::port() const {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (sock_ == -1 ||
        ::getsockname(sock_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return port_;
    }
    if (address.ss_family == AF_INET6) {
        return ntohs(reinterpret_cast<const sockaddr_in6*>(&address)->sin6_port);
    }
    return ntohs(reinterpret_cast<const sockaddr_in*>(&address)->sin_port);
}

std::error_code TcpListener::listen(int backlog) {
    if (sock_ != -1) {
        return from_errno(EALREADY);  // listening already: a second socket would leak the first
    }
    const std::string service = std::to_string(port_);
    addrinfo hints{};
    hints.ai_flags = AI_PASSIVE;
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    const char* node = bind_address_.empty() ? nullptr : bind_address_.c_str();
    addrinfo* found = nullptr;
    if (::getaddrinfo(node, service.c_str(), &hints, &found) != 0) {
        return from_errno(EADDRNOTAVAIL);
    }
    // Why the last address failed is what the caller hears (in use, not on this machine, denied).
    int failure = EADDRINUSE;
    for (const addrinfo* address = found; address != nullptr; address = address->ai_next) {
        sock_ = ::socket(address->ai_family, address->ai_socktype | SOCK_CLOEXEC,
                         address->ai_protocol);
        if (sock_ < 0) {
            failure = errno;
            continue;
        }
        // A restarted recorder must get its port back while old connections linger in TIME_WAIT.
        const int on = 1;
        ::setsockopt(sock_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        if (::bind(sock_, address->ai_addr, address->ai_addrlen) == 0) {
            break;
        }
        failure = errno;
        ::close(sock_);
        sock_ = -1;
    }
    ::freeaddrinfo(found);
    if (sock_ < 0) {
        return from_errno(failure);
    }
    if (!add_nonblocking(sock_)) {
        return drop(sock_);
    }
    if (::listen(sock_, backlog) != 0) {
        return drop(sock_);
    }
    return {};
}

std::unique_ptr<AbstractSocket> TcpListener::accept(access::Mode mode) {
    const int sock = accept_connection(sock_, mode, true);
    if (sock < 0) {
        return nullptr;
    }
    return std::make_unique<TcpSocket>(sock, mode | access::ReadWrite);
}

}  // namespace quorl
