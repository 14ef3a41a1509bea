// What a shared object asks of the dynamic loader, read from its ELF headers.
#pragma once

#include <string>
#include <vector>

namespace kestro {

// The DT_NEEDED names of an ELF shared object (empty when unreadable).
std::vector<std::string> NeededLibraries(const std::string& path);

} // namespace kestro
