#pragma once

#include <string>
#include <string_view>

#include "abstract_io.h"

namespace quorl {

// A file on disk as an endpoint: the probe's tick file, the recorder's output files and the
// viewer's reading, repairing and migrating of tick files. Supports every open mode.
class File final : public AbstractIO {
public:
    explicit File(std::string_view path);
    ~File() override;

    long read(void* buffer, long size) override;
    long write(const void* data, long size) override;
    std::error_code seek(long position) override;
    std::error_code truncate(long length) override;
    std::error_code sync() override;
    long size() const override;

    const std::string& path() const { return path_; }
    int fd() const { return fd_; }

protected:
    std::error_code do_open(access::Mode mode) override;
    std::error_code do_close() override;

private:
    int fd_ = -1;
    std::string path_;
};

// The POSIX open(2) flags for a mode; exposed so that the mapping can be tested directly.
int file_open_flags(access::Mode mode);

}  // namespace quorl
