#pragma once

// Descriptor set-up shared by the socket endpoints and the listeners; not part of the API.

#include <sys/un.h>

#include <string_view>
#include <system_error>

namespace quorl::socket_setup {

// Adds O_NONBLOCK to the descriptor's status flags; false when that fails.
bool add_nonblocking(int sock);

// TCP_NODELAY on: a probe writes a few dozen bytes at a time, and they must leave at once
// rather than wait to coalesce. Failure is not reported: the connection works regardless.
void set_no_delay(int sock);

// The largest send buffer the system grants (it caps the request at its limit): a probe's
// writes then ride out a long pause of their reader before anything has to wait. Only for
// Unix-domain sockets: TCP sizes its buffers itself, larger than a fixed request would.
// Failure is not reported: the socket works with the default size.
void enlarge_send_buffer(int sock);

// Closes a half-set-up socket, sets it to -1 and reports the error that stopped the set-up.
std::error_code drop(int& sock);

// The Unix-domain address of `path`, cut to 107 bytes so that it always ends with a zero byte.
sockaddr_un unix_address(std::string_view path);

}  // namespace quorl::socket_setup
