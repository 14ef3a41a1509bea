// Descriptors handed to another process over a Unix socket.
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace kestro {

// Sends `size` bytes from `data` over the socket `socket`, with `count` (at
// most 4) descriptors from `fds` riding along. Returns what sendmsg returns,
// retried while a signal interrupts it.
ssize_t SendWithDescriptors(int socket, const void* data, size_t size, const int* fds,
                            size_t count);

} // namespace kestro
