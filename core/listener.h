#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include "abstract_io.h"
#include "socket.h"

namespace quorl {

// The recorder's side of the probe connections: binds an address, listens, and hands out each
// accepted connection as a socket endpoint. The listening socket is always non-blocking, so
// that the recorder's loop can ask for new clients without waiting. Held by the script or
// program that runs the recorder and used by one thread at a time.
class AbstractListener {
public:
    AbstractListener() = default;
    AbstractListener(const AbstractListener&) = delete;
    AbstractListener& operator=(const AbstractListener&) = delete;
    // Releases the listening socket, if any.
    virtual ~AbstractListener() = default;

    // Creates, binds and listens; on failure the listener holds no socket.
    virtual std::error_code listen(int backlog) = 0;
    // Takes one pending connection and returns it open with `mode` | ReadWrite; null at once
    // when none is pending or the accept fails.
    virtual std::unique_ptr<AbstractSocket> accept(access::Mode mode) = 0;
};

// Listens on a Unix-domain socket file, for probes on the same machine. A socket file left at
// the path by an earlier run, which nobody answers any more, is replaced; a socket file where
// a live listener answers is left to it and `listen` fails with EADDRINUSE, as it does for
// any other kind of file. The listener removes at exit only the file it bound itself: a
// file that another process has put at the path since then stays.
class LocalListener final : public AbstractListener {
public:
    explicit LocalListener(std::string_view path);
    // Closes the socket and removes its file, if the listener holds a socket and the file at
    // the path is still the one its `listen` created.
    ~LocalListener() override;

    std::error_code listen(int backlog) override;
    std::unique_ptr<AbstractSocket> accept(access::Mode mode) override;

    const std::string& path() const { return path_; }
    // The listening descriptor, -1 when the listener holds none.
    int sock() const { return sock_; }

private:
    int sock_ = -1;
    std::string path_;
    // Identity (device and inode) of the socket file that `listen` bound, if it bound one.
    bool bound_file_ = false;
    std::uint64_t file_device_ = 0;
    std::uint64_t file_inode_ = 0;
};

// Listens for TCP connections, for probes on other machines. Accepted sockets send small
// writes at once (TCP_NODELAY).
class TcpListener final : public AbstractListener {
public:
    // An empty bind address listens on all local addresses; port 0 lets the system choose.
    TcpListener(std::string_view bind_address, std::uint16_t port);
    // Closes the socket, if the listener holds one.
    ~TcpListener() override;

    std::error_code listen(int backlog) override;
    std::unique_ptr<AbstractSocket> accept(access::Mode mode) override;

    const std::string& bind_address() const { return bind_address_; }
    // The bound port while listening (the system's choice for port 0), else the given one.
    std::uint16_t port() const;
    // The listening descriptor, -1 when the listener holds none.
    int sock() const { return sock_; }

private:
    int sock_ = -1;
    std::string bind_address_;
    std::uint16_t port_ = 0;
};

}  // namespace quorl
