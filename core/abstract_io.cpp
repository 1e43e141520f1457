/*
 * Puts state checks in front of an endpoint's system calls and loops over short reads to fill a
 * buffer. Open and close test the current state first, hand over to the subclass's do_open or
 * do_close, and record the new mode only when that succeeds. Seek, truncate and sync answer ENOSYS
 * until a subclass overrides them.
 */
#include "abstract_io.h"

#include <cerrno>

namespace quorl {

std::error_code from_errno(int error) { return {error, std::system_category()}; }

long read_fully(AbstractIO& io, void* buffer, long size) {
    auto* bytes = static_cast<unsigned char*>(buffer);
    long total = 0;
    while (total < size) {
        const long n = io.read(bytes + total, size - total);
        if (n <= 0) {
            break;
        }
        total += n;
    }
    return total;
}

long read_fully(AbstractIO& io, void* buffer, long size, std::error_code& error) {
    auto* bytes = static_cast<unsigned char*>(buffer);
    long total = 0;
    while (total < size) {
        const long n = io.read(bytes + total, size - total);
        // Bytes that arrived before a failure still count: 40 bytes followed by an error return 40
        // with `error` set.
        if (n > 0) {
            total += n;
        } else if (n == 0 || errno != EINTR) {
            if (n < 0) {
                error = from_errno(errno);
            }
            break;
        }
    }
    return total;
}

std::error_code AbstractIO::wait_writable(std::chrono::milliseconds) { return {}; }

std::error_code AbstractIO::seek(long) { return from_errno(ENOSYS); }
std::error_code AbstractIO::truncate(long) { return from_errno(ENOSYS); }
std::error_code AbstractIO::sync() { return from_errno(ENOSYS); }

std::error_code AbstractIO::open(access::Mode mode) {
    if (is_open()) {
        return from_errno(EALREADY);
    }
    if ((mode & ~supported_) != 0) {
        return from_errno(EINVAL);
    }
    if (auto error = do_open(mode)) {
        return error;
    }
    mode_ = mode;
    return {};
}

std::error_code AbstractIO::close() {
    if (!is_open()) {
        return from_errno(EBADF);
    }
    if (auto error = do_close()) {
        return error;
    }
    mode_ = 0;
    return {};
}

}  // namespace quorl
