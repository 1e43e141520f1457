#pragma once

// Endpoints that let the fuzzers drive the parser and the recorder from plain bytes, without
// files or sockets in the hot loop. Kept apart from tests/support so that the fuzz build does
// not depend on the test build.

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "core/abstract_io.h"

namespace quorl::fuzz {

// Read-only bytes in memory that behave like a regular file opened for reading: reads stop
// at the end, a seek may go past the end, and a seek to a negative position or beyond the
// largest file the file system allows fails with EINVAL and leaves the position alone, as
// lseek does on ext4; the parser has to cope with all of these on a damaged file.
// `max_read` caps every read the way a pipe may, which moves the parser's window refills onto
// arbitrary byte positions of an input far smaller than its 64 KiB window.
class MemoryIO final : public AbstractIO {
  public:
    // ext4's limit with 4 KiB blocks: 16 TiB.
    static constexpr long kLargestFile = long{1} << 44;

    MemoryIO(const std::uint8_t* data, std::size_t size,
             std::size_t max_read = std::numeric_limits<std::size_t>::max())
        : AbstractIO(access::Read, access::Read), data_(data), size_(size), max_read_(max_read) {}
    ~MemoryIO() override { close(); }

    long read(void* buffer, long size) override {
        if (size < 0) {
            errno = EINVAL;
            return -1;
        }
        if (position_ >= size_) {
            return 0;
        }
        const std::size_t n =
            std::min({static_cast<std::size_t>(size), size_ - position_, max_read_});
        std::memcpy(buffer, data_ + position_, n);
        position_ += n;
        return static_cast<long>(n);
    }
    long write(const void*, long) override {
        errno = EBADF;
        return -1;
    }
    std::error_code seek(long position) override {
        if (position < 0 || position > kLargestFile) {
            return from_errno(EINVAL);
        }
        position_ = static_cast<std::size_t>(position);
        return {};
    }

  protected:
    std::error_code do_open(access::Mode) override { return {}; }
    std::error_code do_close() override { return {}; }

  private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t max_read_;
    std::size_t position_ = 0;
};

// A regular file held in a vector, opened for reading and writing: it reports its size, a
// write past the end fills the gap with zeros as a file's hole reads back, `truncate` cuts or
// extends, `sync` has nothing to do, and seeks behave as MemoryIO's. Lets the footer writer and
// the migration run on the fuzz input without a file.
class VectorFileIO final : public AbstractIO {
  public:
    explicit VectorFileIO(std::vector<std::uint8_t>& bytes)
        : AbstractIO(access::ReadWrite, access::ReadWrite), bytes_(bytes) {}
    ~VectorFileIO() override { close(); }

    long read(void* buffer, long size) override {
        if (size < 0) {
            errno = EINVAL;
            return -1;
        }
        if (position_ >= bytes_.size()) {
            return 0;
        }
        const std::size_t n = std::min(static_cast<std::size_t>(size), bytes_.size() - position_);
        std::memcpy(buffer, bytes_.data() + position_, n);
        position_ += n;
        return static_cast<long>(n);
    }
    long write(const void* data, long size) override {
        if (size < 0) {
            errno = EINVAL;
            return -1;
        }
        const auto n = static_cast<std::size_t>(size);
        if (bytes_.size() < position_ + n) {
            bytes_.resize(position_ + n, 0);
        }
        std::memcpy(bytes_.data() + position_, data, n);
        position_ += n;
        return size;
    }
    std::error_code seek(long position) override {
        if (position < 0 || position > MemoryIO::kLargestFile) {
            return from_errno(EINVAL);
        }
        position_ = static_cast<std::size_t>(position);
        return {};
    }
    std::error_code truncate(long length) override {
        if (length < 0 || length > MemoryIO::kLargestFile) {
            return from_errno(EINVAL);
        }
        bytes_.resize(static_cast<std::size_t>(length), 0);
        return {};
    }
    std::error_code sync() override { return {}; }
    long size() const override { return static_cast<long>(bytes_.size()); }

  protected:
    std::error_code do_open(access::Mode) override { return {}; }
    std::error_code do_close() override { return {}; }

  private:
    std::vector<std::uint8_t>& bytes_;
    std::size_t position_ = 0;
};

// Collects everything written to it; stands in for the socket a probe streams into.
class CaptureIO final : public AbstractIO {
  public:
    explicit CaptureIO(std::vector<std::uint8_t>& bytes)
        : AbstractIO(access::Write, access::Write), bytes_(bytes) {}
    ~CaptureIO() override { close(); }

    long read(void*, long) override { return 0; }
    long write(const void* data, long size) override {
        const auto* p = static_cast<const std::uint8_t*>(data);
        bytes_.insert(bytes_.end(), p, p + size);
        return size;
    }

  protected:
    std::error_code do_open(access::Mode) override { return {}; }
    std::error_code do_close() override { return {}; }

  private:
    std::vector<std::uint8_t>& bytes_;
};

// How a scripted peer's connection ends once all its bytes have been read.
enum class Ending { Close, ReadError, StayConnected };

// What a PeerIO delivers, shared with the fuzzer so that it can see how far the recorder got
// after the recorder has taken the endpoint over (and possibly destroyed it).
struct PeerScript {
    std::vector<std::uint8_t> bytes;
    // Sizes of successive reads, cycled; 0 lets one read take whatever the reader asks for.
    std::vector<std::size_t> chunks{0};
    // An EAGAIN between two chunks, as when the peer has not sent the next piece yet.
    bool pause_between_chunks = false;
    Ending ending = Ending::Close;

    std::size_t delivered = 0;
    bool ended = false;      // the ending has been reported to the reader
    bool destroyed = false;  // the reader dropped the endpoint

    bool finished() const {
        return destroyed || ended || (ending == Ending::StayConnected && delivered == bytes.size());
    }
};

// A non-blocking peer that hands out its script's bytes in the scripted pieces, as an accepted
// socket would when the probe's writes arrive split at arbitrary places.
class PeerIO final : public AbstractIO {
  public:
    explicit PeerIO(std::shared_ptr<PeerScript> script)
        : AbstractIO(access::ReadWrite | access::NonBlocking,
                     access::ReadWrite | access::NonBlocking),
          script_(std::move(script)) {}
    ~PeerIO() override {
        script_->destroyed = true;
        close();
    }

    long read(void* buffer, long size) override {
        PeerScript& s = *script_;
        if (s.delivered < s.bytes.size()) {
            if (paused_) {
                paused_ = false;
                errno = EAGAIN;
                return -1;
            }
            const std::size_t chunk = s.chunks[next_chunk_++ % s.chunks.size()];
            std::size_t n = std::min(static_cast<std::size_t>(size), s.bytes.size() - s.delivered);
            if (chunk != 0) {
                n = std::min(n, chunk);
            }
            std::memcpy(buffer, s.bytes.data() + s.delivered, n);
            s.delivered += n;
            paused_ = s.pause_between_chunks;
            return static_cast<long>(n);
        }
        switch (s.ending) {
            case Ending::Close:
                s.ended = true;
                return 0;
            case Ending::ReadError:
                s.ended = true;
                errno = ECONNRESET;
                return -1;
            case Ending::StayConnected:
                break;
        }
        errno = EAGAIN;
        return -1;
    }
    long write(const void*, long size) override { return size; }

  protected:
    std::error_code do_open(access::Mode) override { return {}; }
    std::error_code do_close() override { return {}; }

  private:
    std::shared_ptr<PeerScript> script_;
    std::size_t next_chunk_ = 0;
    bool paused_ = false;
};

}  // namespace quorl::fuzz
