/*
 * Carries out the endpoint calls on a POSIX file descriptor, turning failures into error codes or,
 * for read and write, leaving them as -1 with errno. The path is kept from construction on, but
 * the descriptor is valid only between a successful do_open and do_close, so reads, writes and
 * seeks need an open file. Access modes become open flags in file_open_flags.
 */
#include "file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace quorl {

namespace {
constexpr std::uint32_t kFileModes = access::Read | access::Write | access::ReadWrite |
                                     access::Append | access::Truncate | access::Exclusive |
                                     access::NoCreate | access::NonBlocking;
}  // namespace

// Write | Truncate gives O_WRONLY | O_CREAT | O_TRUNC; adding NoCreate drops O_CREAT, so opening a
// missing file fails.
int file_open_flags(access::Mode mode) {
    int flags = O_RDONLY;
    if (mode & access::Write) {
        flags |= O_WRONLY;
        if (!(mode & access::NoCreate)) {
            flags |= O_CREAT;
        }
    }
    if (mode & access::ReadWrite) {
        flags |= O_RDWR;
    }
    if (mode & access::Append) {
        flags |= O_APPEND;
    }
    if (mode & access::Truncate) {
        flags |= O_TRUNC;
    }
    if (mode & access::Exclusive) {
        flags |= O_EXCL;
    }
    if (mode & access::NonBlocking) {
        flags |= O_NONBLOCK;
    }
    return flags;
}

File::File(std::string_view path) : AbstractIO(kFileModes), path_(path) {}

// Here close still reaches File::do_close; in the base destructor it would be too late. For a file
// that is not open it returns EBADF, which is ignored.
File::~File() { close(); }

long File::read(void* buffer, long size) { return ::read(fd_, buffer, size); }

long File::write(const void* data, long size) { return ::write(fd_, data, size); }

std::error_code File::seek(long position) {
    if (::lseek(fd_, position, SEEK_SET) < 0) {
        return from_errno(errno);
    }
    return {};
}

std::error_code File::truncate(long length) {
    if (::ftruncate(fd_, length) != 0) {
        return from_errno(errno);
    }
    return {};
}

std::error_code File::sync() {
    if (::fsync(fd_) != 0) {
        return from_errno(errno);
    }
    return {};
}

long File::size() const {
    struct stat info {};
    // Pipes and devices have no meaningful `st_size`, so only a regular file reports one.
    if (fd_ < 0 || ::fstat(fd_, &info) != 0 || !S_ISREG(info.st_mode)) {
        return -1;
    }
    return static_cast<long>(info.st_size);
}

std::error_code File::do_open(access::Mode mode) {
    // Close-on-exec so that a child process never inherits a recording's descriptor.
    const int fd = ::open(path_.c_str(), file_open_flags(mode) | O_CLOEXEC, 0600);
    if (fd < 0) {
        return from_errno(errno);
    }
    fd_ = fd;
    return {};
}

std::error_code File::do_close() {
    // Linux releases the descriptor even when close reports an error; keeping it would make a
    // later close hit whatever file reuses that number.
    const int result = ::close(fd_);
    const int error = errno;
    fd_ = -1;
    return result != 0 ? from_errno(error) : std::error_code{};
}

}  // namespace quorl
