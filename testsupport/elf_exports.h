#pragma once
// The symbols a shared object exports, read from its dynamic symbol table: what a host that
// loads a bundle can bind to.
#include <gtest/gtest.h>

#include <elf.h>

#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <vector>

namespace vtest {

// The bytes of a whole file in one read (a sanitized bundle is tens of megabytes, which a stream
// iterator reads a character at a time); empty when it cannot be read.
inline std::vector<char> FileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  std::vector<char> bytes;
  const std::streamoff size = in ? static_cast<std::streamoff>(in.tellg()) : -1;
  if (size <= 0) return bytes;
  bytes.resize(static_cast<size_t>(size));
  in.seekg(0);
  if (!in.read(bytes.data(), size)) bytes.clear();
  return bytes;
}

// The names of the symbols a shared object defines and lets others bind to, read from its
// dynamic symbol table.
inline std::set<std::string> ExportedSymbols(const std::string& path) {
  const std::vector<char> file = FileBytes(path);
  std::set<std::string> names;
  if (file.size() < sizeof(Elf64_Ehdr)) {
    ADD_FAILURE() << path << " is not an ELF file";
    return names;
  }
  Elf64_Ehdr header;
  std::memcpy(&header, file.data(), sizeof header);
  if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64 ||
      header.e_shentsize != sizeof(Elf64_Shdr) ||
      header.e_shoff + uint64_t{header.e_shnum} * sizeof(Elf64_Shdr) > file.size()) {
    ADD_FAILURE() << path << " is not a 64-bit ELF file";
    return names;
  }
  std::vector<Elf64_Shdr> sections(header.e_shnum);
  std::memcpy(sections.data(), file.data() + header.e_shoff, sections.size() * sizeof(Elf64_Shdr));
  for (const Elf64_Shdr& s : sections) {
    if (s.sh_type != SHT_DYNSYM || s.sh_link >= sections.size()) continue;
    const Elf64_Shdr& strings = sections[s.sh_link];
    if (s.sh_offset + s.sh_size > file.size() ||
        strings.sh_offset + strings.sh_size > file.size()) {
      ADD_FAILURE() << path << ": damaged symbol table";
      return names;
    }
    for (uint64_t offset = 0; offset + sizeof(Elf64_Sym) <= s.sh_size;
         offset += sizeof(Elf64_Sym)) {
      Elf64_Sym symbol;
      std::memcpy(&symbol, file.data() + s.sh_offset + offset, sizeof symbol);
      const unsigned binding = ELF64_ST_BIND(symbol.st_info);
      const bool visible =
          binding == STB_GLOBAL || binding == STB_WEAK || binding == STB_GNU_UNIQUE;
      if (symbol.st_shndx == SHN_UNDEF || !visible || symbol.st_name >= strings.sh_size) {
        continue;
      }
      names.insert(std::string(file.data() + strings.sh_offset + symbol.st_name));
    }
  }
  return names;
}

} // namespace vtest
