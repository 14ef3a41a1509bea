/*
 * Finds the libraries a shared object depends on by reading its file, without loading it. The
 * program headers lead to the dynamic section, whose entries give name offsets and the address of
 * the string table. That address is turned into a file position through the loadable segments, and
 * the names are read from there.
 */
#include "ElfReader.h"

#include <elf.h>
#include <link.h>

#include <cstring>
#include <fstream>

namespace kestro {

namespace {

template <typename T> bool ReadAt(std::ifstream& in, uint64_t offset, T& out) {
  in.seekg(static_cast<std::streamoff>(offset));
  in.read(reinterpret_cast<char*>(&out), sizeof(T));
  return static_cast<bool>(in);
}

} // namespace

std::vector<std::string> NeededLibraries(const std::string& path) {
  // Only 64-bit little-endian objects matter here: that is what this build
  // loads. Anything else simply has no dependencies we can pre-open.
  std::vector<std::string> result;
  std::ifstream in(path, std::ios::binary);
  Elf64_Ehdr eh{};
  // The entry size must match because the loop below steps by sizeof(Elf64_Phdr).
  if (!in || !ReadAt(in, 0, eh) || std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 ||
      eh.e_ident[EI_CLASS] != ELFCLASS64 || eh.e_phentsize != sizeof(Elf64_Phdr))
    return result;
  std::vector<Elf64_Phdr> loads;
  Elf64_Phdr dynamic{};
  bool haveDynamic = false;
  for (unsigned i = 0; i < eh.e_phnum && i < 256; ++i) {
    Elf64_Phdr ph{};
    if (!ReadAt(in, eh.e_phoff + uint64_t(i) * sizeof(Elf64_Phdr), ph))
      return result;
    if (ph.p_type == PT_LOAD)
      loads.push_back(ph);
    else if (ph.p_type == PT_DYNAMIC) {
      dynamic = ph;
      haveDynamic = true;
    }
  }
  if (!haveDynamic)
    return result;
  // Maps a memory address to a file position: with p_vaddr 0x2000 and p_offset 0x1000, address
  // 0x2010 lies at 0x1010. Bytes beyond p_filesz are not in the file.
  auto fileOffset = [&](uint64_t vaddr, uint64_t& off) {
    for (const auto& ph : loads)
      if (vaddr >= ph.p_vaddr && vaddr < ph.p_vaddr + ph.p_filesz) {
        off = vaddr - ph.p_vaddr + ph.p_offset;
        return true;
      }
    return false;
  };
  // Offsets are kept until the loop ends, as DT_STRTAB may come after the DT_NEEDED entries.
  std::vector<uint64_t> neededOffsets;
  uint64_t strtab = 0;
  for (uint64_t pos = 0; pos + sizeof(Elf64_Dyn) <= dynamic.p_filesz && pos < (1u << 20);
       pos += sizeof(Elf64_Dyn)) {
    Elf64_Dyn dyn{};
    if (!ReadAt(in, dynamic.p_offset + pos, dyn) || dyn.d_tag == DT_NULL)
      break;
    if (dyn.d_tag == DT_NEEDED)
      neededOffsets.push_back(dyn.d_un.d_val);
    else if (dyn.d_tag == DT_STRTAB)
      strtab = dyn.d_un.d_ptr;
  }
  uint64_t strOff = 0;
  if (!fileOffset(strtab, strOff))
    return result;
  for (uint64_t nameOff : neededOffsets) {
    // A failed read would otherwise block each later one.
    in.clear();
    in.seekg(static_cast<std::streamoff>(strOff + nameOff));
    std::string name;
    std::getline(in, name, '\0');
    if (in && !name.empty() && name.size() < 256)
      result.push_back(name);
  }
  return result;
}

} // namespace kestro
