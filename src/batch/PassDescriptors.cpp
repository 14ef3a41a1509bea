/*
 * Sends and receives bytes with file descriptors attached as an SCM_RIGHTS control message. Both
 * directions size their control buffer by the same limit, and the receiver appends what arrives to
 * the caller's list, whose descriptors are then the caller's to close.
 */
#include "PassDescriptors.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace kestro {

namespace {
constexpr size_t MostFds = 4;
} // namespace

ssize_t SendWithDescriptors(int socket, const void* data, size_t size, const int* fds,
                            size_t count) {
  if (count > MostFds) {
    errno = EINVAL;
    return -1;
  }
  alignas(cmsghdr) char control[CMSG_SPACE(MostFds * sizeof(int))] = {};
  iovec part{const_cast<void*>(data), size};
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  if (count > 0) {
    message.msg_control = control;
    // The space counts the padding after the descriptors, cmsg_len below does not: for one
    // descriptor on 64-bit Linux, 24 and 20 bytes.
    message.msg_controllen = CMSG_SPACE(count * sizeof(int));
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(count * sizeof(int));
    std::memcpy(CMSG_DATA(header), fds, count * sizeof(int));
  }
  ssize_t n;
  // MSG_NOSIGNAL makes a closed peer an EPIPE error instead of a SIGPIPE that could end the
  // process.
  while ((n = sendmsg(socket, &message, MSG_NOSIGNAL)) < 0 && errno == EINTR) {
  }
  return n;
}

ssize_t ReceiveWithDescriptors(int socket, void* data, size_t size, std::vector<int>& fds,
                               bool& truncated) {
  alignas(cmsghdr) char control[CMSG_SPACE(MostFds * sizeof(int))] = {};
  iovec part{data, size};
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  ssize_t n;
  while ((n = recvmsg(socket, &message, MSG_CMSG_CLOEXEC)) < 0 && errno == EINTR) {
  }
  truncated = n >= 0 && (message.msg_flags & MSG_CTRUNC);
  if (n < 0)
    return n;
  // The count comes from the length: on 64-bit Linux (24 - 16) / 4 is two descriptors.
  for (cmsghdr* header = CMSG_FIRSTHDR(&message); header; header = CMSG_NXTHDR(&message, header))
    if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_RIGHTS)
      for (size_t i = 0; i < (header->cmsg_len - CMSG_LEN(0)) / sizeof(int); ++i) {
        int fd;
        std::memcpy(&fd, CMSG_DATA(header) + i * sizeof(int), sizeof fd);
        fds.push_back(fd);
      }
  return n;
}

} // namespace kestro
