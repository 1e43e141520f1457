#include "fail_stop_output.h"

#include <cerrno>

#include "log.h"

namespace quorl {

FailStopOutput::FailStopOutput(std::unique_ptr<AbstractIO> file, std::string path,
                               std::error_code create_error)
    : AbstractIO(file->supported_modes(), file->mode()),
      file_(std::move(file)),
      path_(std::move(path)),
      error_(create_error) {}

long FailStopOutput::read(void* buffer, long size) { return file_->read(buffer, size); }

long FailStopOutput::write(const void* data, long size) {
    if (error_) {
        errno = error_.value();
        return -1;
    }
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    long left = size;
    while (left > 0) {
        const long written = file_->write(bytes, left);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            // A file that takes nothing without saying why is as full as one that says so.
            stop(from_errno(written < 0 ? errno : ENOSPC));
            errno = error_.value();
            return -1;
        }
        bytes += written;
        left -= written;
    }
    return size;
}

std::error_code FailStopOutput::sync() {
    if (error_) {
        return error_;
    }
    // Data that did not reach storage may be missing from the file: nothing may follow it.
    if (auto error = file_->sync()) {
        stop(error);
    }
    return error_;
}

long FailStopOutput::size() const { return file_->size(); }

std::error_code FailStopOutput::do_open(access::Mode mode) { return file_->open(mode); }

std::error_code FailStopOutput::do_close() { return file_->close(); }

void FailStopOutput::stop(std::error_code error) {
    error_ = error;
    log_message("[Recorder] Cannot write %s: %s, the rest of this stream is dropped\n",
                         path_.c_str(), error.message().c_str());
}

}  // namespace quorl
