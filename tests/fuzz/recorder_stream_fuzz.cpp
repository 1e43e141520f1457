// The fuzz input is what one connection delivers to a recorder. Its first five bytes script the
// connection, the rest is the byte stream:
//
//   byte 0    bits 0-1: how the connection ends (0, 3: peer closes, 1: read error,
//                       2: still connected when the recorder is destroyed)
//             bit 2:    a read that finds nothing between any two pieces
//             bit 3:    a well-formed probe streams at the same time
//             bit 4:    ... and connected before the fuzzed one
//   bytes 1-4 sizes of successive reads, cycled (0: as much as the recorder asks for); the
//             well-formed probe's reads use them in reverse order
//
// Besides the sanitizers' checks: what the recorder shows of its clients is consistent after
// every pass (a mode only after the header, a file only while recording or capturing, no whole
// record left undecoded); a normal-mode file holds exactly the header, period and priority,
// every byte from the first tick on and, after a clean close, a sentinel, however the reads
// split the stream; and the well-formed probe's file holds exactly its ticks, whatever the
// other connection sends.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/byte_order.h"
#include "core/file.h"
#include "core/parser.h"
#include "core/probe.h"
#include "core/recorder.h"
#include "core/tick_format.h"
#include "fuzz_endpoints.h"

namespace {

using namespace std::chrono_literals;
using quorl::Recorder;
using quorl::fuzz::Ending;
using quorl::fuzz::PeerIO;
using quorl::fuzz::PeerScript;

constexpr std::size_t kScriptBytes = 5;
constexpr std::chrono::nanoseconds kPeerStart{
    1'706'745'599'250'000'000};  // 2024-01-31 23:59:59.25 UTC

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "recorder_stream_fuzz: %s\n", what);
    std::abort();
}

void check(bool condition, const char* what) {
    if (!condition) {
        fail(what);
    }
}

std::filesystem::path& recording_folder() {
    static std::filesystem::path folder;
    return folder;
}

void remove_recording_folder() {
    std::error_code ignored;
    std::filesystem::remove_all(recording_folder(), ignored);
}

// A probe's complete stream: 1 kHz cycles with a pause of 3 s in the middle, so that a
// reference command falls among the sample words, and several times 2048 bytes, so that the
// recorder flushes it in several pieces.
struct PeerStream {
    std::vector<std::uint8_t> bytes;
    std::vector<std::int64_t> ticks;  // ns since the start, as a parser reads them back
};

const PeerStream& peer_stream() {
    static const PeerStream stream = [] {
        PeerStream s;
        {
            quorl::Probe probe;
            probe.init("peer", "loop", kPeerStart, 1ms, 7,
                       std::make_unique<quorl::fuzz::CaptureIO>(s.bytes));
            auto t = kPeerStart + 3ms;
            for (int cycle = 0; cycle < 800; ++cycle) {
                if (cycle == 500) {
                    t += 3s;
                }
                for (const auto tick : {t, t + 200us}) {
                    probe.log(tick);
                    s.ticks.push_back((tick - kPeerStart).count());
                }
                t += 1ms;
            }
        }
        return s;
    }();
    return stream;
}

void check_invariants(const Recorder& recorder) {
    using State = Recorder::ClientState;
    for (std::size_t position = 0; position < recorder.client_count(); ++position) {
        const auto client = recorder.client(position);
        if (!client.header_parsed) {
            check(client.state == State::awaiting_mode, "mode decided before the header");
        }
        const bool writing = !client.output_path.empty();
        switch (client.state) {
            case State::awaiting_mode:
                check(!writing, "awaiting client holds a sink");
                break;
            case State::recording:
                check(writing, "normal-mode client without sink");
                check(client.buffered_bytes < 2048 + 12,
                      "normal-mode client holds unflushed records");
                break;
            case State::blackbox_armed:
                check(!writing, "armed client holds a sink");
                check(client.buffered_bytes < 12, "armed client left a complete record undecoded");
                break;
            case State::blackbox_capturing:
                check(writing, "capturing client without sink");
                check(client.buffered_bytes < 12,
                      "capturing client left a complete record undecoded");
                break;
            default:
                fail("state out of range");
        }
    }
}

// What a normal-mode recording of `stream` must hold, or nothing when the stream never gets
// that far (header refused or incomplete, no tick before it ends) or goes to blackbox mode.
std::optional<std::vector<std::uint8_t>> normal_mode_file(const std::vector<std::uint8_t>& stream) {
    const auto u16 = [&](std::size_t at) { return quorl::load<std::uint16_t>(stream.data() + at); };
    const std::size_t size = stream.size();
    if (size < 16) {
        return std::nullopt;
    }
    const auto offset = quorl::load<std::uint64_t>(stream.data() + 8);
    if (offset < 52 || offset > Recorder::kLargestHeaderOffset || size < offset + 8) {
        return std::nullopt;  // refused, or never complete
    }
    const std::size_t thread_length_at = 42 + std::size_t{u16(40)};
    const std::size_t thread_length = thread_length_at + 2 <= offset ? u16(thread_length_at) : 0;
    if (thread_length_at + 2 + thread_length > offset) {
        return std::nullopt;  // names beyond the header: refused
    }
    const std::size_t header_length = offset + 8;
    std::size_t at = header_length;
    std::int64_t threshold = 0;
    std::int64_t period = 0;
    std::int32_t priority = 0;
    for (;;) {
        if (size - at < 4) {
            return std::nullopt;  // no word ends the mode decision
        }
        const quorl::Record record = quorl::decode_record(stream.data() + at, size - at);
        if (record.kind != quorl::RecordKind::Threshold && record.kind != quorl::RecordKind::Period &&
            record.kind != quorl::RecordKind::Priority) {
            break;  // a tick, the sentinel or an unknown command ends the decision
        }
        if (record.size == 0) {
            return std::nullopt;
        }
        if (record.kind == quorl::RecordKind::Threshold) {
            threshold = record.value;
        } else if (record.kind == quorl::RecordKind::Period) {
            period = record.value;
        } else {
            priority = static_cast<std::int32_t>(record.value);
        }
        at += record.size;
    }
    if (threshold > 0) {
        return std::nullopt;
    }
    std::vector<std::uint8_t> file(stream.begin(),
                                   stream.begin() + static_cast<long>(header_length));
    const auto append = [&file](const auto& value) {
        const auto* p = reinterpret_cast<const std::uint8_t*>(&value);
        file.insert(file.end(), p, p + sizeof value);
    };
    append(quorl::word::kPeriod);
    append(period);
    append(quorl::word::kPriority);
    append(priority);
    // Whole records only: a record cut by the end of the connection is left out. Past the
    // sentinel or an unknown command records cannot be told apart, and every byte is kept.
    std::size_t end = at;
    while (end < size) {
        const quorl::Record record = quorl::decode_record(stream.data() + end, size - end);
        if (record.size == 0) {
            break;
        }
        end += record.size;
        if (record.kind == quorl::RecordKind::EndOfStream || record.kind == quorl::RecordKind::Unknown) {
            end = size;
        }
    }
    file.insert(file.end(), stream.begin() + static_cast<long>(at), stream.begin() + static_cast<long>(end));
    // However the stream ends (a close, a read error, the recorder's own end), the file is
    // finished with a sentinel.
    append(quorl::word::kEndOfStream);
    return file;
}

// Where a connection's stream went, as seen while it was connected.
struct Outcome {
    std::string path;  // the file its normal-mode recording went to
};

void observe(const Recorder& recorder, const quorl::AbstractIO* endpoint, Outcome& outcome) {
    for (std::size_t position = 0; position < recorder.client_count(); ++position) {
        const auto client = recorder.client(position);
        if (client.endpoint == endpoint && client.state == Recorder::ClientState::recording &&
            !client.output_path.empty()) {
            outcome.path = client.output_path;
        }
    }
}

std::vector<std::uint8_t> read_file(const std::string& path) {
    std::vector<std::uint8_t> bytes;
    if (std::FILE* file = std::fopen(path.c_str(), "rb")) {
        std::uint8_t buffer[4096];
        for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, file)) > 0;) {
            bytes.insert(bytes.end(), buffer, buffer + n);
        }
        std::fclose(file);
    }
    return bytes;
}

void check_fuzzed_file(const PeerScript& fuzzed, const Outcome& outcome) {
    const auto expected = normal_mode_file(fuzzed.bytes);
    if (!expected) {
        check(outcome.path.empty(), "a stream without a mode got a file");
        return;
    }
    check(!outcome.path.empty(), "normal-mode stream was not recorded");
    check(read_file(outcome.path) == *expected, "normal-mode file differs from the stream");
}

void check_peer_file(const Outcome& outcome) {
    check(!outcome.path.empty(), "well-formed probe was not recorded");
    auto file = std::make_unique<quorl::File>(outcome.path);
    check(!file->open(quorl::access::Read), "well-formed probe's file cannot be opened");
    quorl::Parser parser(std::move(file));
    parser.load_header();
    parser.load_samples();
    check(parser.header().process == "peer" && parser.header().thread == "loop",
          "well-formed probe's names");
    check(parser.samples() == peer_stream().ticks, "well-formed probe's ticks differ");
    check(parser.ended_cleanly(), "well-formed probe's file lacks its sentinel");
}

// Every file the recorder left must be readable as a tick stream.
void parse_outputs() {
    for (const auto& entry : std::filesystem::directory_iterator(recording_folder())) {
        auto file = std::make_unique<quorl::File>(entry.path().string());
        if (file->open(quorl::access::Read)) {
            continue;
        }
        quorl::Parser parser(std::move(file));
        parser.load_header();
        parser.load_samples();
        parser.generate_times_diff();
        parser.generate_times_up();
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The recorder reports every client on stdout; printing that for each input would cost
    // more than the recording.
    if (std::freopen("/dev/null", "w", stdout) == nullptr) {
        std::perror("/dev/null");
    }
    const char* tmp = std::getenv("TMPDIR");
    recording_folder() = std::filesystem::path(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") /
                         ("quorl-recorder-fuzz-" + std::to_string(::getpid()));
    std::atexit(remove_recording_folder);
    peer_stream();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::uint8_t script[kScriptBytes] = {};
    std::memcpy(script, data, std::min(size, kScriptBytes));
    const std::size_t skip = std::min(size, kScriptBytes);

    auto fuzzed = std::make_shared<PeerScript>();
    fuzzed->bytes.assign(data + skip, data + size);
    fuzzed->chunks.assign(script + 1, script + kScriptBytes);
    fuzzed->pause_between_chunks = (script[0] & 0x4) != 0;
    constexpr Ending kEndings[] = {Ending::Close, Ending::ReadError, Ending::StayConnected,
                                   Ending::Close};
    fuzzed->ending = kEndings[script[0] & 0x3];

    const bool with_peer = (script[0] & 0x8) != 0;
    auto peer = std::make_shared<PeerScript>();
    if (with_peer) {
        peer->bytes = peer_stream().bytes;
        peer->chunks.assign(std::rbegin(script), std::rend(script) - 1);
    }

    remove_recording_folder();
    Outcome fuzzed_outcome;
    Outcome peer_outcome;
    {
        Recorder recorder(recording_folder().string(), 2s, 2s);
        const quorl::AbstractIO* peer_endpoint = nullptr;
        const auto add_peer = [&] {
            auto endpoint = std::make_unique<PeerIO>(peer);
            peer_endpoint = endpoint.get();
            recorder.add_client(std::move(endpoint));
        };
        if (with_peer && (script[0] & 0x10) != 0) {
            add_peer();
        }
        auto endpoint = std::make_unique<PeerIO>(fuzzed);
        const quorl::AbstractIO* fuzzed_endpoint = endpoint.get();
        recorder.add_client(std::move(endpoint));
        if (with_peer && (script[0] & 0x10) == 0) {
            add_peer();
        }

        // Every pass reads once from each connection, so this many passes deliver everything.
        const std::size_t limit = 2 * (fuzzed->bytes.size() + peer->bytes.size()) + 16;
        std::size_t passes = 0;
        while (!(fuzzed->finished() && (!with_peer || peer->finished()))) {
            check(++passes <= limit, "recorder stopped reading a connection");
            recorder.process();
            check_invariants(recorder);
            observe(recorder, fuzzed_endpoint, fuzzed_outcome);
            if (with_peer) {
                observe(recorder, peer_endpoint, peer_outcome);
            }
        }
        // One more pass takes the connections that ended out of the client list.
        recorder.process();
        check_invariants(recorder);
    }
    check_fuzzed_file(*fuzzed, fuzzed_outcome);
    if (with_peer) {
        check_peer_file(peer_outcome);
    }
    parse_outputs();
    return 0;
}
