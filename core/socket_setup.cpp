/*
 * Prepares socket descriptors and Unix-domain addresses without shared state: the flag change and
 * the clean-up report errors to the caller, while the two buffer and delay options ignore them.
 */
#include "socket_setup.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "abstract_io.h"
#include "socket.h"

namespace quorl::socket_setup {

bool add_nonblocking(int sock) {
    const int flags = ::fcntl(sock, F_GETFL);
    return flags >= 0 && ::fcntl(sock, F_SETFL, flags | O_NONBLOCK) == 0;
}

void set_no_delay(int sock) {
    const int on = 1;
    ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

void enlarge_send_buffer(int sock) {
    const int bytes = 16 << 20;
    ::setsockopt(sock, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
}

std::error_code drop(int& sock) {
    // Saved first because close may overwrite errno; call this straight after the failing call.
    const int error = errno;
    ::close(sock);
    sock = -1;
    return from_errno(error);
}

sockaddr_un unix_address(std::string_view path) {
    // Zero-filled, so the bytes behind the copied path already terminate it.
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string target = local_socket_path(path);
    std::memcpy(address.sun_path, target.data(), target.size());
    return address;
}

}  // namespace quorl::socket_setup
