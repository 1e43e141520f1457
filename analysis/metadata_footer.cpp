/*
 * Stores a curve's display settings in a footer right behind the stream's sentinel and reads them
 * back. The footer is an entry count followed by entries of a 16-bit key, a 32-bit size and the
 * payload, in the machine's byte order. Writing assembles it in memory, puts it in the file, cuts
 * the file behind it and only then records its offset in the header. Reading starts from that
 * offset and, on damage, reports it and returns what it has gathered so far.
 */
#include "analysis/metadata_footer.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "core/tick_format.h"
#include "core/log.h"

namespace quorl {

namespace {

template <typename T>
void put(std::vector<std::uint8_t>& bytes, T value) {
    const auto at = bytes.size();
    bytes.resize(at + sizeof value);
    std::memcpy(bytes.data() + at, &value, sizeof value);
}

// Key and size are appended separately, so no struct padding gets into the file: a one-byte
// payload makes an entry of 2 + 4 + 1 = 7 bytes.
void put_entry(std::vector<std::uint8_t>& bytes, std::uint16_t key, const void* payload, std::uint32_t size) {
    put(bytes, key);
    put(bytes, size);
    const auto* p = static_cast<const std::uint8_t*>(payload);
    bytes.insert(bytes.end(), p, p + size);
}

// A short write is not continued but reported as EIO; `errno` is consulted only when the call
// returned a negative count.
std::error_code write_fully(AbstractIO& io, const void* data, long size) {
    const long written = io.write(data, size);
    if (written == size) {
        return {};
    }
    return from_errno(written < 0 ? errno : EIO);
}

}  // namespace

std::error_code write_metadata(AbstractIO& file, const TickHeader& header,
                               std::int64_t sentinel_position, const CurveMetadata& metadata) {
    if (sentinel_position <= 0) {
        return from_errno(EINVAL);
    }
    // Entries are collected apart because their count stands in front of them and depends on
    // whether there is a name.
    std::vector<std::uint8_t> entries;
    std::uint32_t count = 0;
    // A longer name would make a reader reject the whole footer as corrupt; clip it whole
    // characters at a time.
    const std::string_view display_name = clip_utf8(metadata.display_name, footer::kPayloadCap);
    if (!display_name.empty()) {
        put_entry(entries, footer::kDisplayName, display_name.data(),
                  static_cast<std::uint32_t>(display_name.size()));
        ++count;
    }
    const std::uint8_t visible = metadata.visible ? 1 : 0;
    put_entry(entries, footer::kVisible, &visible, sizeof visible);
    put_entry(entries, footer::kDisplayWeight, &metadata.display_weight, sizeof metadata.display_weight);
    count += 2;

    std::vector<std::uint8_t> bytes;
    put(bytes, count);
    bytes.insert(bytes.end(), entries.begin(), entries.end());

    // The sentinel takes four bytes: with it at 1000 the footer starts at 1004.
    const std::int64_t footer_offset = sentinel_position + 4;
    const long end = static_cast<long>(footer_offset) + static_cast<long>(bytes.size());
    const long header_field = static_cast<long>(header.footer_offset_position());
    std::error_code error = file.seek(static_cast<long>(footer_offset));
    if (!error) {
        error = write_fully(file, bytes.data(), static_cast<long>(bytes.size()));
    }
    if (!error) {
        error = file.truncate(end);  // the rest of an earlier, longer footer goes
    }
    // The header field comes last, so it is never pointed at a footer whose writing or cutting
    // reported an error.
    if (!error) {
        error = file.seek(header_field);
    }
    if (!error) {
        error = write_fully(file, &footer_offset, sizeof footer_offset);
    }
    // Runs even after a failed step, but the earlier error is the one returned.
    const std::error_code synced = file.sync();
    return error ? error : synced;
}

// Without a footer field or a positive offset the defaults are returned and nothing is logged.
// Otherwise this moves the position of the parser's own endpoint.
CurveMetadata read_metadata(Parser& parser) {
    const TickHeader& header = parser.header();
    if (!header.has_footer_field() || header.footer_offset <= 0) {
        return {};
    }
    return read_metadata(parser.io(), header.footer_offset,
                         [](const std::string& line) { log_message("%s\n", line.c_str()); });
}

CurveMetadata read_metadata(AbstractIO& io, std::int64_t footer_offset,
                            const std::function<void(const std::string&)>& note) {
    CurveMetadata metadata;
    char line[160];
    std::uint32_t count = 0;
    if (io.seek(static_cast<long>(footer_offset)) || read_fully(io, &count, sizeof count) != sizeof count) {
        note("[Metadata] Truncated footer: missing entry_count");
        return metadata;
    }
    std::vector<char> payload;
    for (std::uint32_t i = 0; i < count; ++i) {
        std::uint16_t key = 0;
        std::uint32_t size = 0;
        if (read_fully(io, &key, sizeof key) != sizeof key || read_fully(io, &size, sizeof size) != sizeof size) {
            std::snprintf(line, sizeof line, "[Metadata] Truncated footer at entry %u", i);
            note(line);
            return metadata;
        }
        // Checked before the buffer is resized, so a corrupt size cannot ask for gigabytes.
        // Reading stops here because the next entry could only be found by relying on that size.
        if (size > footer::kPayloadCap) {
            std::snprintf(line, sizeof line,
                          "[Metadata] Payload size %u exceeds cap (%u) at entry %u \u2014 footer is likely corrupt, aborting.",
                          size, footer::kPayloadCap, i);
            note(line);
            return metadata;
        }
        payload.resize(size);
        if (read_fully(io, payload.data(), static_cast<long>(size)) != static_cast<long>(size)) {
            std::snprintf(line, sizeof line, "[Metadata] Truncated payload at entry %u", i);
            note(line);
            return metadata;
        }
        // The payload has already been consumed in full, so an unknown key is skipped and the next
        // entry still lines up. When a key repeats, the later entry wins.
        switch (key) {
            case footer::kDisplayName:
                metadata.display_name.assign(payload.begin(), payload.end());
                break;
            case footer::kVisible:
                // An empty payload leaves the setting as it was; bytes after the first are
                // ignored.
                if (size >= 1) {
                    metadata.visible = payload[0] != 0;
                }
                break;
            case footer::kDisplayWeight:
                if (size >= 4) {
                    std::memcpy(&metadata.display_weight, payload.data(), sizeof metadata.display_weight);
                }
                break;
            default:
                std::snprintf(line, sizeof line, "[Metadata] Unknown key id: %u", unsigned{key});
                note(line);
                break;
        }
    }
    return metadata;
}

}  // namespace quorl
