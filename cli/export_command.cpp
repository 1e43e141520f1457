// quorl export: one recording as CSV (a row per cycle) or as a Chrome JSON trace (a complete
// event per cycle and a jitter counter), for the tools people already use.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include "analysis/json_text.h"
#include "analysis/tick_reader.h"
#include "commands.h"
#include "core/file.h"
#include "progress.h"
#include "recording_inputs.h"

namespace quorl::cli {
namespace {

constexpr const char* kCommand = "export";

// Text written through a large buffer, so that formatting and not the writes sets the pace.
// Keeps the first write error; everything after it is dropped.
class Output {
public:
    explicit Output(int fd) : fd_(fd), buffer_(new char[kCapacity]) {}

    void text(std::string_view text) {
        if (kCapacity - used_ < text.size()) {
            flush();
            if (text.size() > kCapacity) {
                write_all(text.data(), text.size());
                return;
            }
        }
        std::memcpy(buffer_.get() + used_, text.data(), text.size());
        used_ += text.size();
    }
    void character(char c) {
        if (used_ == kCapacity) {
            flush();
        }
        buffer_[used_++] = c;
    }
    void integer(std::int64_t value) {
        room(24);
        used_ = static_cast<std::size_t>(std::to_chars(buffer_.get() + used_, buffer_.get() + kCapacity, value).ptr -
                                         buffer_.get());
    }
    // Nanoseconds as microseconds with three decimals: exact, whatever the magnitude.
    void microseconds(std::int64_t ns) {
        room(32);
        if (ns < 0) {
            buffer_[used_++] = '-';
        }
        // Through the unsigned magnitude: the most negative value has no positive twin.
        const std::uint64_t magnitude = ns < 0 ? 0 - static_cast<std::uint64_t>(ns) : static_cast<std::uint64_t>(ns);
        char* at = std::to_chars(buffer_.get() + used_, buffer_.get() + kCapacity, magnitude / 1000).ptr;
        const auto fraction = static_cast<unsigned>(magnitude % 1000);
        *at++ = '.';
        *at++ = static_cast<char>('0' + fraction / 100);
        *at++ = static_cast<char>('0' + fraction / 10 % 10);
        *at++ = static_cast<char>('0' + fraction % 10);
        used_ = static_cast<std::size_t>(at - buffer_.get());
    }
    void flush() {
        write_all(buffer_.get(), used_);
        used_ = 0;
    }
    const std::error_code& error() const { return error_; }

private:
    static constexpr std::size_t kCapacity = std::size_t{1} << 20;

    void room(std::size_t bytes) {
        if (kCapacity - used_ < bytes) {
            flush();
        }
    }
    void write_all(const char* data, std::size_t size) {
        while (size > 0 && !error_) {
            const ssize_t written = ::write(fd_, data, size);
            if (written < 0) {
                if (errno != EINTR) {
                    error_ = std::error_code(errno, std::system_category());
                }
                continue;
            }
            data += written;
            size -= static_cast<std::size_t>(written);
        }
    }
    int fd_;
    std::unique_ptr<char[]> buffer_;
    std::size_t used_ = 0;
    std::error_code error_;
};

std::string json_string(std::string_view text) {
    std::string quoted;
    append_json_string(quoted, text);
    return quoted;
}

// One cycle of the recording: its start, and its end unless the stream stopped before it.
struct Cycle {
    std::uint64_t index;
    std::int64_t start;
    std::int64_t end;
    bool ended;
    std::int64_t jitter;  // start less the previous cycle's start
    bool has_jitter;      // not for the first cycle
};

// "cycle,start_ns,end_ns,jitter_ns,up_ns": absolute times; what a cycle lacks is left empty.
class CsvFormat {
public:
    explicit CsvFormat(Output& out) : out_(out) {}
    void begin(const TickHeader&) { out_.text("cycle,start_ns,end_ns,jitter_ns,up_ns\n"); }
    void cycle(const Cycle& c) {
        out_.integer(static_cast<std::int64_t>(c.index));
        out_.character(',');
        out_.integer(c.start);
        out_.character(',');
        if (c.ended) {
            out_.integer(c.end);
        }
        out_.character(',');
        if (c.has_jitter) {
            out_.integer(c.jitter);
        }
        out_.character(',');
        if (c.ended) {
            out_.integer(c.end - c.start);
        }
        out_.character('\n');
    }
    void end() {}

private:
    Output& out_;
};

// The Trace Event Format: names as metadata events, a complete ("X") event per cycle that
// has ended, and a "jitter" counter at every cycle start but the first. Times are
// microseconds with three decimals, from the recording's start (or the epoch).
class ChromeFormat {
public:
    ChromeFormat(Output& out, bool absolute) : out_(out), absolute_(absolute) {}
    void begin(const TickHeader& header) {
        origin_ = absolute_ ? 0 : header.start;
        out_.text("{\"displayTimeUnit\":\"ns\",\"traceEvents\":[\n");
        out_.text("{\"name\":\"process_name\",\"ph\":\"M\",\"pid\":1,\"tid\":1,\"args\":{\"name\":");
        out_.text(json_string(header.process));
        out_.text("}},\n{\"name\":\"thread_name\",\"ph\":\"M\",\"pid\":1,\"tid\":1,\"args\":{\"name\":");
        out_.text(json_string(header.thread));
        out_.text("}}");
    }
    void cycle(const Cycle& c) {
        if (c.ended) {
            out_.text(",\n{\"name\":\"cycle\",\"ph\":\"X\",\"pid\":1,\"tid\":1,\"ts\":");
            out_.microseconds(c.start - origin_);
            out_.text(",\"dur\":");
            out_.microseconds(c.end - c.start);
            out_.text(",\"args\":{\"cycle\":");
            out_.integer(static_cast<std::int64_t>(c.index));
            out_.text("}}");
        }
        if (c.has_jitter) {
            out_.text(",\n{\"name\":\"jitter\",\"ph\":\"C\",\"pid\":1,\"tid\":1,\"ts\":");
            out_.microseconds(c.start - origin_);
            out_.text(",\"args\":{\"jitter_us\":");
            out_.microseconds(c.jitter);
            out_.text("}}");
        }
    }
    void end() { out_.text("\n]}\n"); }

private:
    Output& out_;
    bool absolute_;
    std::int64_t origin_ = 0;
};

// Pairs the ticks into cycles (even ticks start them, odd ones end them) for a format.
template <typename Format>
class CycleWriter final : public TickSink {
public:
    explicit CycleWriter(Format& format) : format_(format) {}

    void ticks(const std::int64_t* times, std::size_t count) override {
        for (std::size_t i = 0; i < count; ++i) {
            if (!open_) {
                start_ = times[i];
                open_ = true;
            } else {
                emit(times[i], true);
            }
        }
    }
    void command(RecordKind, std::int64_t) override {}

    // A cycle the stream started and never ended.
    void finish() {
        if (open_) {
            emit(0, false);
        }
    }
    std::uint64_t cycles() const { return index_; }

private:
    void emit(std::int64_t end, bool ended) {
        format_.cycle({index_, start_, end, ended, start_ - previous_start_, index_ > 0});
        previous_start_ = start_;
        ++index_;
        open_ = false;
    }

    Format& format_;
    bool open_ = false;
    std::int64_t start_ = 0;
    std::int64_t previous_start_ = 0;
    std::uint64_t index_ = 0;
};

template <typename Format>
StreamStop write_cycles(TickReader& reader, Format& format, std::uint64_t& cycles) {
    CycleWriter<Format> writer(format);
    format.begin(reader.header());
    const StreamStop stop = reader.read_stream(writer);
    writer.finish();
    format.end();
    cycles = writer.cycles();
    return stop;
}

}  // namespace

void declare_export(argparse::ArgumentParser& command) {
    command.add_argument("path").help("the tick file to export").metavar("PATH");
    command.add_argument("--format")
        .help("csv: a header row and one row per cycle, cycle,start_ns,end_ns,jitter_ns,up_ns "
              "(absolute ns since the epoch; no jitter for the first cycle). chrome-json: a trace "
              "for Chrome's tracing, Perfetto and similar viewers")
        .metavar("FORMAT")
        .choices("csv", "chrome-json")
        .required();
    command.add_argument("-o", "--output").help("write to FILE instead of standard output").metavar("FILE");
    command.add_argument("--absolute")
        .help("chrome-json: times since the epoch instead of since the recording's start "
              "(viewers that read them as doubles keep about a quarter microsecond)")
        .flag();
}

int run_export(const argparse::ArgumentParser& command) {
    const std::string path = command.get<std::string>("path");
    const std::string format = command.get<std::string>("--format");

    auto file = std::make_unique<File>(path);
    if (const std::error_code error = file->open(access::Read)) {
        complain(kCommand, path + ": " + error.message());
        return kExitUsage;
    }
    const long size = file->size();
    TickReader reader(std::move(file));
    if (const Status header = reader.read_header(); !header.ok()) {
        complain(kCommand, path + ": " + header.message());
        return kExitUsage;
    }

    // The output is created only once the input is known to be a recording.
    const auto output_path = command.present<std::string>("--output");
    int fd = STDOUT_FILENO;
    // Only a regular file is removed when the export fails: never a device or a pipe.
    bool removable = false;
    if (output_path) {
        fd = ::open(output_path->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) {
            complain(kCommand, "cannot write " + *output_path + ": " + std::strerror(errno));
            return kExitUsage;
        }
        struct stat status {};
        removable = ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
    }

    Progress progress("quorl export");
    progress.begin_file(0, 1, path, size);
    reader.set_progress(progress.advancer());
    Output out(fd);
    std::uint64_t cycles = 0;
    StreamStop stop;
    if (format == "csv") {
        CsvFormat csv(out);
        stop = write_cycles(reader, csv, cycles);
    } else {
        ChromeFormat chrome(out, command.get<bool>("--absolute"));
        stop = write_cycles(reader, chrome, cycles);
    }
    out.flush();
    progress.clear();

    std::error_code error = out.error();
    if (output_path && ::close(fd) != 0 && !error) {
        error = std::error_code(errno, std::system_category());
    }
    if (error) {
        const std::string target = output_path ? *output_path : std::string("standard output");
        complain(kCommand, "cannot write " + target + ": " + error.message());
        if (removable) {
            ::unlink(output_path->c_str());  // a cut-off export is no export
        }
        return kExitUsage;
    }
    if (stop.end == StreamEnd::ReadError) {
        complain(kCommand, path + ": " + describe_stream_end(stop));
        return kExitUsage;
    }
    if (stop.end != StreamEnd::Sentinel) {
        complain(kCommand, path + ": " + describe_stream_end(stop) + "; exported the " + std::to_string(cycles) +
                               " cycles before it");
    }
    return kExitOk;
}

}  // namespace quorl::cli
