#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "abstract_io.h"

namespace quorl {

// A connected stream socket as an endpoint, so that a probe writes to the recorder exactly as
// it writes to a file. Opened with ReadWrite, optionally NonBlocking; any other mode bit is
// refused. Owned by one holder (a probe, or the recorder's client) and used by one thread at a
// time. A write whose peer has gone returns -1 with EPIPE instead of raising SIGPIPE.
class AbstractSocket : public AbstractIO {
public:
    // read(2) on the socket; send(2) without SIGPIPE. Results as from the system call.
    long read(void* buffer, long size) override;
    long write(const void* data, long size) override;
    long try_write(const void* data, long size) override;
    // poll(2) for room in the send buffer.
    std::error_code wait_writable(std::chrono::milliseconds timeout) override;

    // The socket descriptor, -1 when the endpoint has none.
    int sock() const { return sock_; }

protected:
    // A closed endpoint with no descriptor, or one that adopts `sock` already open in `mode`.
    AbstractSocket();
    AbstractSocket(int sock, access::Mode mode);

    // Shuts the socket down both ways, so that the peer sees the end of the stream even if the
    // descriptor was shared, then closes it. The descriptor is dropped even if close fails.
    std::error_code do_close() override;

    int sock_ = -1;
};

// The connecting side of a Unix-domain stream socket: a probe on the recorder's machine.
// A path longer than 107 bytes is cut to 107, as the listener on the same path does.
class LocalSocket final : public AbstractSocket {
public:
    // Connects to `path` on open; an empty path opens an unconnected socket.
    explicit LocalSocket(std::string_view path);
    // Adopts an accepted descriptor; the endpoint is open with `mode` and has no path.
    LocalSocket(int sock, access::Mode mode);
    // Closes the socket.
    ~LocalSocket() override;

    const std::string& path() const { return path_; }

protected:
    std::error_code do_open(access::Mode mode) override;

private:
    std::string path_;
};

// The connecting side of a TCP connection: a probe streaming to a recorder on another machine.
// Connecting always blocks; NonBlocking applies to the connected socket. Small writes leave
// at once (TCP_NODELAY).
class TcpSocket final : public AbstractSocket {
public:
    // Connects to `host` (a name or a numeric address) and `port` on open.
    TcpSocket(std::string_view host, std::uint16_t port);
    // Adopts an accepted descriptor; the endpoint is open with `mode` and has no address.
    TcpSocket(int sock, access::Mode mode);
    // Closes the socket if the endpoint is open.
    ~TcpSocket() override;

    const std::string& host() const { return host_; }
    std::uint16_t port() const { return port_; }

protected:
    std::error_code do_open(access::Mode mode) override;

private:
    std::string host_;
    std::uint16_t port_ = 0;
};

// The path that a local socket or listener for `path` really uses: at most 107 bytes, so that
// the address always ends with a zero byte.
std::string local_socket_path(std::string_view path);

}  // namespace quorl
