#include "recorder.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "byte_order.h"
#include "fail_stop_output.h"
#include "log.h"
#include "output_file.h"
#include "parser.h"
#include "recorder_client.h"
#include "recorder_detail.h"
#include "tick_format.h"

namespace quorl {

namespace recorder_detail {


void write_command(AbstractIO& sink, std::uint32_t command, const void* payload,
                   std::size_t size) {
    sink.write(&command, sizeof command);
    sink.write(payload, static_cast<long>(size));
}

void write_period_and_priority(AbstractIO& sink, std::chrono::nanoseconds period,
                               std::int32_t priority) {
    const std::int64_t period_count = period.count();
    write_command(sink, word::kPeriod, &period_count, sizeof period_count);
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

}  // namespace recorder_detail

using namespace recorder_detail;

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
        if (client->connected()) {
            client->finish_output();
        }
    }
    clients_.clear();
}

void Recorder::add_client(std::unique_ptr<AbstractIO> endpoint) {
    clients_.push_back(std::make_unique<Client>(*this, std::move(endpoint)));
    log_message("[Recorder] New client\n");
}

void Recorder::process() {
    bool any_finished = false;
    for (auto& client : clients_) {
        any_finished = client->process() || any_finished;
    }
    if (any_finished) {
        remove_finished_clients();
    }
}

void Recorder::process_clients(std::span<const std::size_t> positions) {
    bool any_finished = false;
    for (const std::size_t position : positions) {
        if (position < clients_.size()) {
            any_finished = clients_[position]->process() || any_finished;
        }
    }
    if (any_finished) {
        remove_finished_clients();
    }
}

void Recorder::remove_finished_clients() {
    // Survivors move to a new vector in order; the finished clients are destroyed (and
    // flushed) with the old one.
    std::vector<std::unique_ptr<Client>> kept;
    kept.reserve(clients_.size());
    for (auto& client : clients_) {
        if (client->connected()) {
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
        if (client->connected()) {
            client->finish_output();
            client->close_output();
        }
    }
}

void Recorder::resume() { paused_ = false; }

std::size_t Recorder::client_count() const {
    return clients_.size();
}

Recorder::ClientInfo Recorder::client(std::size_t position) const {
    return clients_.at(position)->info();
}

Recorder::Client::Client(const Recorder& recorder, std::unique_ptr<AbstractIO> endpoint)
    : recorder_(&recorder), endpoint_(std::move(endpoint)) {
    buffer_.reserve(4096);
}

Recorder::Client::~Client() {
    flush();
}

Recorder::ClientInfo Recorder::Client::info() const {
    ClientInfo info;
    info.endpoint = endpoint_.get();
    info.state = state_;
    info.header_parsed = !header_.empty();
    info.process = process_;
    info.thread = thread_;
    info.threshold = threshold_;
    if (const auto* output = dynamic_cast<const FailStopOutput*>(sink_.get())) {
        info.output_path = output->path();
    }
    info.buffered_bytes = buffer_.size();
    return info;
}

std::string Recorder::Client::file_stem() const {
    return recorder_->recording_path() + "/" + format_iso_timestamp(start_time_) + "_" +
           file_name_part(process_) + "_" + file_name_part(thread_);
}

bool Recorder::Client::process() {
    if (!endpoint_) {
        return true;
    }
    switch (read()) {
        case ReadResult::nothing:
            return false;  // nothing new: every step below depends only on received bytes
        case ReadResult::ended:
            return true;
        case ReadResult::received:
            break;
    }
    if (header_.empty() && !parse_header()) {
        return !endpoint_;
    }
    if (state_ == ClientState::awaiting_mode) {
        if (!decide_mode()) {
            return false;
        }
        start_mode();
    }
    if (state_ == ClientState::recording) {
        continue_recording();
    } else if (state_ == ClientState::blackbox_armed || state_ == ClientState::blackbox_capturing) {
        if (parse_blackbox_data()) {
            if (state_ == ClientState::blackbox_capturing) {
                stop_recording();
            }
            endpoint_.reset();
            return true;
        }
    }
    return false;
}

Recorder::Client::ReadResult Recorder::Client::read() {
    std::uint8_t received[2048];
    const long count = endpoint_->read(received, sizeof received);
    if (count < 0 && errno != EAGAIN && errno != EINTR) {
        log_message("[Recorder] Read error on client (%s_%s)\n", process_.c_str(), thread_.c_str());
        // The stream ends here as much as at a close: its file is finished the same way.
        finish_output();
        endpoint_.reset();
        return ReadResult::ended;
    }
    if (count < 0) {
        return ReadResult::nothing;
    }
    if (count == 0) {
        log_message("[Recorder] Client disconnected (%s_%s)\n", process_.c_str(), thread_.c_str());
        finish_output();
        endpoint_.reset();
        return ReadResult::ended;
    }
    buffer_.insert(buffer_.end(), received, received + count);
    return ReadResult::received;
}

void Recorder::Client::finish_output() {
    if (state_ == ClientState::recording) {
        if (!copies_bytes()) {
            decode_recording();
        }
        if (copies_bytes()) {
            scan_whole_records();
            flush();
        }
        if (sink_) {
            const std::uint32_t sentinel = word::kEndOfStream;
            sink_->write(&sentinel, sizeof sentinel);
            sink_->sync();
        }
    } else if (state_ == ClientState::blackbox_capturing) {
        parse_blackbox_data();
        if (state_ == ClientState::blackbox_capturing) {
            stop_recording();
        }
    }
}

bool Recorder::Client::parse_header() {
    auto& buffer = buffer_;
    if (buffer.size() < 16) {
        return false;
    }
    const auto offset = load<std::uint64_t>(buffer.data() + header::kOffset);
    // A probe's header holds at least the fixed fields and at most two 65535-byte names; any
    // other length would make the recorder buffer forever or read outside the header.
    if (offset < header::kFixedSize || offset > kLargestHeaderOffset) {
        log_message("[Recorder] Dropping client: header length %llu is not that of a tick stream\n",
            static_cast<unsigned long long>(offset));
        endpoint_.reset();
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
        endpoint_.reset();
        return false;
    }
    start_time_ = std::chrono::nanoseconds{load<std::int64_t>(buffer.data() + header::kStart)};
    const auto* names = reinterpret_cast<const char*>(buffer.data());
    process_.assign(names + header::kProcessLength + 2, process_length);
    thread_.assign(names + thread_length_at + 2, thread_length);
    header_.assign(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(length));
    buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(length));
    log_message("[Recorder] Header parsed: %s_%s\n", process_.c_str(), thread_.c_str());
    return true;
}

bool Recorder::Client::decide_mode() {
    auto& buffer = buffer_;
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
            threshold_ = std::chrono::nanoseconds{record.value};
        } else if (record.kind == RecordKind::Period) {
            period_ = std::chrono::nanoseconds{record.value};
        } else {
            priority_ = static_cast<std::int32_t>(record.value);
        }
        cursor += record.size;
    }
    buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(cursor));
    return decided;
}

void Recorder::Client::start_mode() {
    if (threshold_.count() > 0) {
        state_ = ClientState::blackbox_armed;
        log_message("[Recorder] Blackbox mode: %s_%s (threshold: %ld ns)\n", process_.c_str(),
                    thread_.c_str(), static_cast<long>(threshold_.count()));
    } else {
        open_recording();
    }
}

void Recorder::Client::open_recording() {
    state_ = ClientState::recording;
    if (recorder_->paused()) {
        return;  // the file begins at a cycle start once the recorder writes again
    }
    open_file();
    capture_reference_ = reference_.count();  // both begin without a reference
    scan_whole_records();
    flush();
}

void Recorder::Client::open_file() {
    // A second stream of the same names and start second (two copies of a task, a probe
    // opened again, a stream going on after a pause) gets a file of its own beside the first.
    sink_ = open_output(file_stem() + ".tick");
    sink_->write(header_.data(), static_cast<long>(header_.size()));
    write_period_and_priority(*sink_, period_, priority_);
}

void Recorder::Client::continue_recording() {
    if (!copies_bytes()) {
        decode_recording();
    }
    if (copies_bytes()) {
        scan_whole_records();
        if (whole_bytes_ > 2048) {
            flush();
        }
    }
}

void Recorder::Client::decode_recording() {
    auto& buffer = buffer_;
    if (!sink_ && !records_known_) {
        buffer.clear();  // records cannot be told apart: no cycle start to begin a file at
        return;
    }
    std::vector<std::uint8_t> out;
    std::size_t at = 0;
    while (!copies_bytes() && buffer.size() - at >= sizeof(std::uint32_t)) {
        const std::uint8_t* bytes = buffer.data() + at;
        const Record record = decode_record(bytes, buffer.size() - at);
        if (record.size == 0) {
            break;  // a command whose payload has not arrived waits, whole, for the next pass
        }
        if (!sink_ && !recorder_->paused() && is_tick(record.kind) && phase_ == Phase::opening) {
            // A file begins with a cycle start, so that its readers pair every start with its
            // end; the stream's sample words are encoded against a reference the file lacks.
            open_file();
            capture_reference_.reset();
        }
        if (sink_) {
            if (record.kind == RecordKind::Sample) {
                append_tick(out, capture_reference_,
                            wrapping_add(reference_.count(), record.value));
            } else {
                out.insert(out.end(), bytes, bytes + record.size);
            }
        }
        follow_record(record);
        at += record.size;
        if (!sink_ && !records_known_) {
            at = buffer.size();
        }
    }
    buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(at));
    if (!out.empty()) {
        sink_->write(out.data(), static_cast<long>(out.size()));
    }
}

void Recorder::Client::scan_whole_records() {
    const auto& buffer = buffer_;
    if (!records_known_) {
        whole_bytes_ = buffer.size();
        return;
    }
    std::size_t at = whole_bytes_;
    Phase phase = phase_;
    while (at < buffer.size()) {
        // Sample words, nearly every record, are told apart by one bit.
        if (buffer.size() - at >= sizeof(std::uint32_t) &&
            (load<std::uint32_t>(buffer.data() + at) & word::kCommandBit) == 0) {
            at += sizeof(std::uint32_t);
            phase = flipped(phase);
            continue;
        }
        const Record record = decode_record(buffer.data() + at, buffer.size() - at);
        if (record.size == 0) {
            break;  // the rest of it has not arrived
        }
        at += record.size;
        phase_ = phase;
        follow_record(record);
        phase = phase_;
        if (!records_known_) {
            at = buffer.size();
            break;
        }
    }
    whole_bytes_ = at;
    phase_ = phase;
}

void Recorder::Client::flush() {
    // A moved-from client keeps its counts but no bytes.
    whole_bytes_ = std::min(whole_bytes_, buffer_.size());
    if (whole_bytes_ == 0) {
        return;
    }
    if (sink_) {
        sink_->write(buffer_.data(), static_cast<long>(whole_bytes_));
        sink_->sync();
    }
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(whole_bytes_));
    whole_bytes_ = 0;
}

bool Recorder::Client::copies_bytes() const {
    return sink_ && (!records_known_ || capture_reference_ == reference_.count());
}

void Recorder::Client::follow_record(const Record& record) {
    switch (record.kind) {
        case RecordKind::Sample:
            phase_ = flipped(phase_);
            break;
        case RecordKind::Reference:
            reference_ = std::chrono::nanoseconds{record.value};
            if (sink_) {
                capture_reference_ = record.value;
            }
            phase_ = flipped(phase_);
            break;
        case RecordKind::Period:
            period_ = std::chrono::nanoseconds{record.value};
            break;
        case RecordKind::Priority:
            priority_ = static_cast<std::int32_t>(record.value);
            break;
        case RecordKind::Threshold:
            break;  // the mode, once decided, stays
        case RecordKind::EndOfStream:
        case RecordKind::Unknown:
            // Past these, records can no longer be told apart.
            records_known_ = false;
            break;
    }
}

}  // namespace quorl
