// What the journals share: a JSON value as one line of text, and a write
// that is whole or fails.
#pragma once

#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <string>

namespace kestro {

// `value` on one line, ending in a newline; text that is not UTF-8 is
// replaced rather than refused.
inline std::string JsonLine(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

// All of `text` to `fd`, through interruptions; false on a failed write.
inline bool WriteAll(int fd, const std::string& text) {
  for (size_t done = 0; done < text.size();) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return false;
    done += size_t(n);
  }
  return true;
}

} // namespace kestro
