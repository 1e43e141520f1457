#pragma once

#include <string>
#include <string_view>

namespace quorl {

// Appends `text` as a JSON string: quoted, with quotes, backslashes and control characters
// escaped, and each byte that is not part of well-formed UTF-8 (a name cut by a writer, a
// damaged header) as U+FFFD, so the document stays valid JSON whatever the file held.
void append_json_string(std::string& out, std::string_view text);

}  // namespace quorl
