#include "ModuleLoader.h"

#include "ElfReader.h"

#include <dlfcn.h>
#include <link.h>
#include <sys/stat.h>

namespace kestro {

std::string JoinPath(const std::string& folder, const std::string& name) {
  if (folder.empty())
    return name;
  if (folder.back() == '/')
    return folder + name;
  return folder + "/" + name;
}

std::string TrimSystemMessage(std::string text) {
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                           text.back() == '\n' || text.back() == '.'))
    text.pop_back();
  return text;
}

std::string ModulePath(void* handle) {
  struct link_map* map = nullptr;
  if (!handle || dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0 || !map || !map->l_name)
    return {};
  return map->l_name;
}

namespace {

bool FileExists(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

void* OpenModule(const std::string& nameOrPath, std::string* error) {
  // Libraries stay mapped once opened (many cannot be unloaded safely); an
  // unload only drops our handle and bindings.
  void* handle = dlopen(nameOrPath.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (!handle && error) {
    const char* text = dlerror();
    *error = text ? text : "unknown error";
  }
  return handle;
}

void* LoadFromFolder(const std::string& folder, const std::string& fileName, std::string* error,
                     int depth) {
  const std::string path = JoinPath(folder, fileName);
  if (!FileExists(path))
    return OpenModule(fileName, error);
  // The dynamic loader never looks into the module's own folder for its
  // dependencies, but it does reuse an object already open under the wanted
  // name: open the ones that sit beside it first.
  if (depth < 8)
    for (const std::string& dep : NeededLibraries(path))
      if (FileExists(JoinPath(folder, dep)))
        LoadFromFolder(folder, dep, nullptr, depth + 1);
  return OpenModule(path, error);
}

} // namespace

void* LoadModuleFromFolder(const std::string& folder, const std::string& fileName,
                           std::string* error) {
  if (folder.empty())
    return OpenModule(fileName, error);
  return LoadFromFolder(folder, fileName, error, 0);
}

} // namespace kestro
