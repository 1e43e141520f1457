#pragma once

#include <chrono>
#include <cstdint>
#include <system_error>

namespace quorl {

namespace access {

// Open modes of an endpoint; bits combine with `|`.
enum Mode : std::uint32_t {
    Read = 0x001,
    Write = 0x002,
    ReadWrite = 0x004,
    Append = 0x008,
    Truncate = 0x010,
    // 0x020 is deliberately unassigned: no endpoint accepts it.
    Exclusive = 0x040,
    NoCreate = 0x080,
    NonBlocking = 0x100,
};

constexpr Mode operator|(Mode a, Mode b) {
    return static_cast<Mode>(static_cast<std::uint32_t>(a) | static_cast<std::uint32_t>(b));
}
constexpr Mode operator&(Mode a, Mode b) {
    return static_cast<Mode>(static_cast<std::uint32_t>(a) & static_cast<std::uint32_t>(b));
}

}  // namespace access

// The error code of an OS error number, in the system category.
std::error_code from_errno(int error);

class AbstractIO;

// Reads until `size` bytes arrived or the endpoint delivers no more (end of data or an error);
// returns how many arrived.
long read_fully(AbstractIO& io, void* buffer, long size);
// The same, reading on after a read that a signal interrupted, and keeping the cause of a failed
// read in `error` (untouched at the end of the data).
long read_fully(AbstractIO& io, void* buffer, long size, std::error_code& error);

// A byte channel (file, socket, or nothing) that tick streams are read from and written to.
// The base keeps the open state and refuses open/close in the wrong state or with a mode
// the concrete endpoint does not support; subclasses only perform the system calls.
// Owned by exactly one holder through std::unique_ptr and used by one thread at a time.
class AbstractIO {
public:
    AbstractIO(const AbstractIO&) = delete;
    AbstractIO& operator=(const AbstractIO&) = delete;
    // Does not close: each concrete destructor does, while its own members still exist.
    virtual ~AbstractIO() = default;

    // POSIX convention: byte count (0 at end of file), or -1 with errno set.
    virtual long read(void* buffer, long size) = 0;
    virtual long write(const void* data, long size) = 0;
    // A write that never waits, also on a blocking endpoint: what the endpoint takes at once,
    // or -1 with EAGAIN when it takes nothing now. The same as `write` for endpoints that
    // never wait.
    virtual long try_write(const void* data, long size) { return write(data, size); }
    // Waits until a write would take something, at most `timeout`; returns at once for
    // endpoints that never wait. Returns early when a signal arrives (EINTR).
    virtual std::error_code wait_writable(std::chrono::milliseconds timeout);

    // ENOSYS unless the endpoint supports them.
    virtual std::error_code seek(long position);
    virtual std::error_code truncate(long length);
    virtual std::error_code sync();

    // Bytes the endpoint holds in all, when it can tell (a file); -1 otherwise. Readers use
    // it to size their buffers once instead of growing them.
    virtual long size() const { return -1; }

    // EALREADY when open, EINVAL for a mode bit outside `supported_modes()`.
    std::error_code open(access::Mode mode);
    // EBADF when closed; a failing close leaves the endpoint open.
    std::error_code close();

    bool is_open() const { return mode_ != 0; }
    bool is_readable() const { return (mode_ & (access::Read | access::ReadWrite)) != 0; }
    bool is_writable() const { return (mode_ & (access::Write | access::ReadWrite)) != 0; }
    // A closed endpoint counts as blocking.
    bool is_blocking() const { return (mode_ & access::NonBlocking) == 0; }

    access::Mode mode() const { return static_cast<access::Mode>(mode_); }
    access::Mode supported_modes() const { return static_cast<access::Mode>(supported_); }

protected:
    explicit AbstractIO(std::uint32_t supported, std::uint32_t mode = 0)
        : mode_(mode), supported_(supported) {}

    virtual std::error_code do_open(access::Mode mode) = 0;
    virtual std::error_code do_close() = 0;

private:
    std::uint32_t mode_;
    std::uint32_t supported_;
};

}  // namespace quorl
