#pragma once

// Helpers shared by the recorder's normal and blackbox halves; not part of the library's API.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "abstract_io.h"

namespace quorl::recorder_detail {

// A command word and its payload, in two writes; results are not examined.
void write_command(AbstractIO& sink, std::uint32_t command, const void* payload, std::size_t size);
void write_period_and_priority(AbstractIO& sink, std::chrono::nanoseconds period,
                               std::int32_t priority);

// A new output file at `path` (or beside it, never over an existing file), with a message
// when the name had to change or the file cannot be created. It stops at its first failed
// write or sync (FailStopOutput), so that it always holds an exact prefix of what was written.
// `actual_path`, when given, receives the name of the file.
std::unique_ptr<AbstractIO> open_output(const std::string& path, std::string* actual_path = nullptr);

}  // namespace quorl::recorder_detail
