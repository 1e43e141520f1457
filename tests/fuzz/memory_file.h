#pragma once

// A file in memory (a memfd) with a descriptor that standard output can be pointed at, so that
// a fuzzer compares every message the code under test prints without touching the disk.

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace quorl::fuzz {

class MemoryFile {
  public:
    MemoryFile() : fd_(::memfd_create("quorl-fuzz", 0)) {
        if (fd_ < 0) {
            std::perror("memfd_create");
            std::abort();
        }
        path_ = "/proc/self/fd/" + std::to_string(fd_);
    }
    ~MemoryFile() { ::close(fd_); }
    MemoryFile(const MemoryFile&) = delete;
    MemoryFile& operator=(const MemoryFile&) = delete;

    // Replaces the whole content.
    void assign(const std::uint8_t* data, std::size_t size) {
        if (::ftruncate(fd_, 0) != 0) {
            std::perror("ftruncate");
            std::abort();
        }
        std::size_t done = 0;
        while (done < size) {
            const ssize_t n = ::pwrite(fd_, data + done, size - done, static_cast<off_t>(done));
            if (n <= 0) {
                std::perror("pwrite");
                std::abort();
            }
            done += static_cast<std::size_t>(n);
        }
    }
    void assign(const std::vector<std::uint8_t>& bytes) { assign(bytes.data(), bytes.size()); }

    // Empties the file and moves the position that every descriptor duplicated from it shares
    // back to the start, so that the file can collect a program's output afresh.
    void clear() {
        assign(nullptr, 0);
        ::lseek(fd_, 0, SEEK_SET);
    }

    std::vector<std::uint8_t> bytes() const {
        struct stat info {};
        if (::fstat(fd_, &info) != 0) {
            std::perror("fstat");
            std::abort();
        }
        std::vector<std::uint8_t> bytes(static_cast<std::size_t>(info.st_size));
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n =
                ::pread(fd_, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
            if (n <= 0) {
                break;
            }
            done += static_cast<std::size_t>(n);
        }
        bytes.resize(done);
        return bytes;
    }

    const std::string& path() const { return path_; }
    int fd() const { return fd_; }

  private:
    int fd_;
    std::string path_;
};

}  // namespace quorl::fuzz
