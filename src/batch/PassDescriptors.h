// Descriptors handed to another process over a Unix socket.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <vector>

namespace kestro {

// Sends `size` bytes from `data` over the socket `socket`, with `count` (at
// most 4) descriptors from `fds` riding along. Returns what sendmsg returns,
// retried while a signal interrupts it.
ssize_t SendWithDescriptors(int socket, const void* data, size_t size, const int* fds,
                            size_t count);

// Receives up to `size` bytes into `data` from `socket`, adding the
// descriptors that ride along (close on exec) to `fds`; `truncated` tells
// that more came than room was made for (at most 4). Returns what recvmsg
// returns, retried while a signal interrupts it.
ssize_t ReceiveWithDescriptors(int socket, void* data, size_t size, std::vector<int>& fds,
                               bool& truncated);

} // namespace kestro
