#pragma once

#include <memory>
#include <string>
#include <system_error>

#include "abstract_io.h"

namespace quorl {

// One of the recorder's output files, guarded so that the file stays an exact prefix of the
// stream: the first write or sync that fails (a full disk, a file size limit, an I/O error)
// prints one "[Recorder] Cannot write" line, and from then on nothing more reaches the file.
// Writing on after a failure would leave a hole that readers take for wrong ticks once space
// comes back. A write that the file takes only in part is continued with the rest, so only a
// real failure stops it. The recorder creates one per output file and uses it from its own
// thread.
class FailStopOutput final : public AbstractIO {
public:
    // Wraps an opened `file` at `path` (the name the message shows). A non-zero
    // `create_error` means the file could not be created, which its creator has reported
    // already: the output then starts stopped, silently.
    FailStopOutput(std::unique_ptr<AbstractIO> file, std::string path,
                   std::error_code create_error = {});

    long read(void* buffer, long size) override;
    // The whole of `data`, or -1 (errno set) once stopped; a stopped output writes nothing.
    long write(const void* data, long size) override;
    std::error_code sync() override;
    long size() const override;

    // Why the output stopped; empty while it still writes.
    std::error_code error() const { return error_; }
    const std::string& path() const { return path_; }

protected:
    std::error_code do_open(access::Mode mode) override;
    std::error_code do_close() override;

private:
    void stop(std::error_code error);

    std::unique_ptr<AbstractIO> file_;
    std::string path_;
    std::error_code error_;
};

}  // namespace quorl
