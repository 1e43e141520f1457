#include "recorder.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "byte_order.h"
#include "fail_stop_output.h"
#include "output_file.h"
#include "parser.h"
#include "recorder_detail.h"
#include "tick_format.h"
#include "log.h"

namespace quorl {

namespace recorder_detail {


void write_command(AbstractIO& sink, std::uint32_t command, const void* payload,
                   std::size_t size) {
    sink.write(&command, sizeof command);
    sink.write(payload, static_cast<long>(size));
}

void write_period_and_priority(AbstractIO& sink, const Recorder::Client& client) {
    const std::int64_t period = client.period.count();
    write_command(sink, word::kPeriod, &period, sizeof period);
    const std::int32_t priority = client.priority;
    write_command(sink, word::kPriority, &priority, sizeof priority);
}

std::unique_ptr<AbstractIO> open_output(const std::string& path, std::string* actual_path) {
    auto output = create_output_file(path);
    if (output.error) {
        // The stream is lost; say so rather than drop it without a trace.
        log_message("[Recorder] Cannot create %s: %s\n", output.path.c_str(), output.error.message().c_str());
    } else if (output.path != path) {
        log_message("[Recorder] %s already exists, recording to %s instead\n", path.c_str(), output.path.c_str());
    }
    // Behind the guard a failed write ends the file's stream instead of leaving a hole in it.
    auto guarded = std::make_unique<FailStopOutput>(std::move(output.file), output.path, output.error);
    if (actual_path != nullptr) {
        *actual_path = std::move(output.path);  // last: it may be `path` itself
    }
    return guarded;
}

std::string recording_file_stem(const Recorder& recorder, const Recorder::Client& client) {
    return recorder.recording_path() + "/" + format_iso_timestamp(client.start_time) + "_" +
           file_name_part(client.process) + "_" + file_name_part(client.thread);
}

}  // namespace recorder_detail

using namespace recorder_detail;

namespace {

// Normal mode writes the received bytes unchanged while the file's readers hold the stream's
// reference, or once records can no longer be told apart.
bool copies_bytes(const Recorder::Client& client) {
    return client.sink &&
           (!client.records_known || client.capture_reference == client.reference.count());
}

// What a normal-mode record changes in the client: the stream's reference (also the file's,
// where the record reaches the file), period, priority and phase; past the end-of-stream
// sentinel or an unknown command, records can no longer be told apart.
void follow_record(Recorder::Client& client, const Record& record) {
    switch (record.kind) {
        case RecordKind::Sample:
            client.phase ^= 1;
            break;
        case RecordKind::Reference:
            client.reference = std::chrono::nanoseconds{record.value};
            if (client.sink) {
                client.capture_reference = record.value;
            }
            client.phase ^= 1;
            break;
        case RecordKind::Period:
            client.period = std::chrono::nanoseconds{record.value};
            break;
        case RecordKind::Priority:
            client.priority = static_cast<std::int32_t>(record.value);
            break;
        case RecordKind::Threshold:
            break;  // the mode, once decided, stays
        case RecordKind::EndOfStream:
        case RecordKind::Unknown:
            client.records_known = false;
            break;
    }
}

}  // namespace

Recorder::Client::~Client() { flush(); }

void Recorder::Client::flush() {
    // A moved-from client keeps its counts but no bytes.
    whole_bytes = std::min(whole_bytes, buffer.size());
    if (whole_bytes == 0) {
        return;
    }
    if (sink) {
        sink->write(buffer.data(), static_cast<long>(whole_bytes));
        sink->sync();
    }
    buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(whole_bytes));
    whole_bytes = 0;
}

Recorder::Recorder(std::string_view recording_path, std::chrono::nanoseconds pre_duration,
                   std::chrono::nanoseconds post_duration)
    : recording_path_(recording_path),
      pre_duration_(std::max(pre_duration, kMinimumDuration)),
      post_duration_(std::max(post_duration, kMinimumDuration)) {
    std::filesystem::create_directories(recording_path_);
}

Recorder::~Recorder() { close(); }

void Recorder::close() {
    for (auto& client : clients_) {
        if (client.endpoint) {
            finish_output(client);
        }
    }
    clients_.clear();
}

void Recorder::finish_output(Client& client) {
    if (client.state == recording) {
        if (!copies_bytes(client)) {
            decode_recording(client);
        }
        if (copies_bytes(client)) {
            scan_whole_records(client);
            client.flush();
        }
        if (client.sink) {
            const std::uint32_t sentinel = word::kEndOfStream;
            client.sink->write(&sentinel, sizeof sentinel);
            client.sink->sync();
        }
    } else if (client.state == blackbox_capturing) {
        parse_blackbox_data(client);
        if (client.state == blackbox_capturing) {
            stop_recording(client);
        }
    }
}

void Recorder::scan_whole_records(Client& client) {
    const auto& buffer = client.buffer;
    if (!client.records_known) {
        client.whole_bytes = buffer.size();
        return;
    }
    std::size_t at = client.whole_bytes;
    std::int32_t phase = client.phase;
    while (at < buffer.size()) {
        // Sample words, nearly every record, are told apart by one bit.
        if (buffer.size() - at >= sizeof(std::uint32_t) &&
            (load<std::uint32_t>(buffer.data() + at) & word::kCommandBit) == 0) {
            at += sizeof(std::uint32_t);
            phase ^= 1;
            continue;
        }
        const Record record = decode_record(buffer.data() + at, buffer.size() - at);
        if (record.size == 0) {
            break;  // the rest of it has not arrived
        }
        at += record.size;
        client.phase = phase;
        follow_record(client, record);
        phase = client.phase;
        if (!client.records_known) {
            at = buffer.size();
            break;
        }
    }
    client.whole_bytes = at;
    client.phase = phase;
}

void Recorder::add_client(std::unique_ptr<AbstractIO> endpoint) {
    Client client;
    client.endpoint = std::move(endpoint);
    client.buffer.reserve(4096);
    clients_.push_back(std::move(client));
    log_message("[Recorder] New client\n");
}

void Recorder::process() {
    bool any_finished = false;
    for (auto& client : clients_) {
        any_finished = process_client(client) || any_finished;
    }
    if (any_finished) {
        remove_finished_clients();
    }
}

void Recorder::process_clients(std::span<const std::size_t> positions) {
    bool any_finished = false;
    for (const std::size_t position : positions) {
        if (position < clients_.size()) {
            any_finished = process_client(clients_[position]) || any_finished;
        }
    }
    if (any_finished) {
        remove_finished_clients();
    }
}

bool Recorder::process_client(Client& client) {
    if (!client.endpoint) {
        return true;
    }
    std::uint8_t received[2048];
    const long count = client.endpoint->read(received, sizeof received);
    if (count < 0 && errno != EAGAIN && errno != EINTR) {
        log_message("[Recorder] Read error on client (%s_%s)\n", client.process.c_str(),
            client.thread.c_str());
        // The stream ends here as much as at a close: its file is finished the same way.
        finish_output(client);
        client.endpoint.reset();
        return true;
    }
    if (count < 0) {
        return false;  // nothing new: every step below depends only on received bytes
    }
    if (count == 0) {
        log_message("[Recorder] Client disconnected (%s_%s)\n", client.process.c_str(),
            client.thread.c_str());
        finish_output(client);
        client.endpoint.reset();
        return true;
    }
    client.buffer.insert(client.buffer.end(), received, received + count);

    if (client.header.empty() && !parse_header(client)) {
        return !client.endpoint;
    }
    if (client.state == awaiting_mode) {
        if (!decide_mode(client)) {
            return false;
        }
        if (client.threshold.count() > 0) {
            client.state = blackbox_armed;
            log_message("[Recorder] Blackbox mode: %s_%s (threshold: %ld ns)\n", client.process.c_str(),
                client.thread.c_str(), static_cast<long>(client.threshold.count()));
        } else {
            open_recording(client);
        }
    }
    if (client.state == recording) {
        continue_recording(client);
    } else if (client.state == blackbox_armed || client.state == blackbox_capturing) {
        if (parse_blackbox_data(client)) {
            if (client.state == blackbox_capturing) {
                stop_recording(client);
            }
            client.endpoint.reset();
            return true;
        }
    }
    return false;
}

void Recorder::remove_finished_clients() {
    // Survivors move to a new vector in order; the finished clients are destroyed (and
    // flushed) with the old one.
    std::vector<Client> kept;
    kept.reserve(clients_.size());
    for (auto& client : clients_) {
        if (client.endpoint) {
            kept.push_back(std::move(client));
        }
    }
    clients_.swap(kept);
}

void Recorder::pause() {
    if (paused_) {
        return;
    }
    // First, so that finishing a capture cannot open another.
    paused_ = true;
    for (auto& client : clients_) {
        if (client.endpoint) {
            finish_output(client);
            client.sink.reset();
        }
    }
}

void Recorder::resume() { paused_ = false; }

bool Recorder::parse_header(Client& client) {
    auto& buffer = client.buffer;
    if (buffer.size() < 16) {
        return false;
    }
    const auto offset = load<std::uint64_t>(buffer.data() + header::kOffset);
    // A probe's header holds at least the fixed fields and at most two 65535-byte names; any
    // other length would make the recorder buffer forever or read outside the header.
    if (offset < header::kFixedSize || offset > kLargestHeaderOffset) {
        log_message("[Recorder] Dropping client: header length %llu is not that of a tick stream\n",
            static_cast<unsigned long long>(offset));
        client.endpoint.reset();
        return false;
    }
    const std::size_t length = offset + header::kPreambleSize;
    if (buffer.size() < length) {
        return false;
    }
    const std::size_t process_length = load<std::uint16_t>(buffer.data() + header::kProcessLength);
    const std::size_t thread_length_at = header::kProcessLength + 2 + process_length;
    const std::size_t thread_length =
        thread_length_at + 2 <= offset ? load<std::uint16_t>(buffer.data() + thread_length_at) : 0;
    if (thread_length_at + 2 + thread_length > offset) {
        log_message("[Recorder] Dropping client: its names run past the header length %llu\n",
            static_cast<unsigned long long>(offset));
        client.endpoint.reset();
        return false;
    }
    client.start_time = std::chrono::nanoseconds{load<std::int64_t>(buffer.data() + header::kStart)};
    const auto* names = reinterpret_cast<const char*>(buffer.data());
    client.process.assign(names + header::kProcessLength + 2, process_length);
    client.thread.assign(names + thread_length_at + 2, thread_length);
    client.header.assign(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(length));
    buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(length));
    log_message("[Recorder] Header parsed: %s_%s\n", client.process.c_str(), client.thread.c_str());
    return true;
}

bool Recorder::decide_mode(Client& client) {
    auto& buffer = client.buffer;
    std::size_t cursor = 0;
    bool decided = false;
    while (!decided && buffer.size() - cursor >= sizeof(std::uint32_t)) {
        const Record record = decode_record(buffer.data() + cursor, buffer.size() - cursor);
        switch (record.kind) {
            case RecordKind::Threshold:
            case RecordKind::Period:
            case RecordKind::Priority:
                break;
            default:
                decided = true;  // a tick, the sentinel or an unknown command: nothing more to learn
                continue;
        }
        if (record.size == 0) {
            break;  // the payload has not arrived
        }
        if (record.kind == RecordKind::Threshold) {
            client.threshold = std::chrono::nanoseconds{record.value};
        } else if (record.kind == RecordKind::Period) {
            client.period = std::chrono::nanoseconds{record.value};
        } else {
            client.priority = static_cast<std::int32_t>(record.value);
        }
        cursor += record.size;
    }
    buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(cursor));
    return decided;
}

void Recorder::open_recording(Client& client) {
    client.state = recording;
    if (paused_) {
        return;  // the file begins at a cycle start once the recorder writes again
    }
    open_file(client);
    client.capture_reference = client.reference.count();  // both begin without a reference
    scan_whole_records(client);
    client.flush();
}

void Recorder::open_file(Client& client) {
    // A second stream of the same names and start second (two copies of a task, a probe
    // opened again, a stream going on after a pause) gets a file of its own beside the first.
    client.sink = open_output(recording_file_stem(*this, client) + ".tick");
    client.sink->write(client.header.data(), static_cast<long>(client.header.size()));
    write_period_and_priority(*client.sink, client);
}

void Recorder::continue_recording(Client& client) {
    if (!copies_bytes(client)) {
        decode_recording(client);
    }
    if (copies_bytes(client)) {
        scan_whole_records(client);
        if (client.whole_bytes > 2048) {
            client.flush();
        }
    }
}

void Recorder::decode_recording(Client& client) {
    auto& buffer = client.buffer;
    if (!client.sink && !client.records_known) {
        buffer.clear();  // records cannot be told apart: no cycle start to begin a file at
        return;
    }
    std::vector<std::uint8_t> out;
    std::size_t at = 0;
    while (!copies_bytes(client) && buffer.size() - at >= sizeof(std::uint32_t)) {
        const std::uint8_t* bytes = buffer.data() + at;
        const Record record = decode_record(bytes, buffer.size() - at);
        if (record.size == 0) {
            break;  // a command whose payload has not arrived waits, whole, for the next pass
        }
        if (!client.sink && !paused_ && is_tick(record.kind) && client.phase == 0) {
            // A file begins with a cycle start, so that its readers pair every start with its
            // end; the stream's sample words are encoded against a reference the file lacks.
            open_file(client);
            client.capture_reference.reset();
        }
        if (client.sink) {
            if (record.kind == RecordKind::Sample) {
                append_tick(out, client.capture_reference,
                            wrapping_add(client.reference.count(), record.value));
            } else {
                out.insert(out.end(), bytes, bytes + record.size);
            }
        }
        follow_record(client, record);
        at += record.size;
        if (!client.sink && !client.records_known) {
            at = buffer.size();
        }
    }
    buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(at));
    if (!out.empty()) {
        client.sink->write(out.data(), static_cast<long>(out.size()));
    }
}

}  // namespace quorl
