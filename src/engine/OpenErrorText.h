// The messages for the media libraries' error codes, as opening a file, a
// filter or a write reports them.
#pragma once

#include <string>

namespace kestro {

// The message for `errorCode` with `name` (a file, or what failed) in it:
// "clip.avi: no such file or directory".
std::string FormatOpenError(const std::string& name, int errorCode);

} // namespace kestro
