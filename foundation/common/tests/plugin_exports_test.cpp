// A plug-in library exports its entry and nothing else: the glue and the libraries compiled into
// it stay private to the module, so every plug-in keeps its own process-wide mutex and state.
#include <elf.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

// The names of the symbols a shared object defines in its dynamic symbol table.
std::vector<std::string> DefinedDynamicSymbols(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::vector<char> image((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  std::vector<std::string> names;
  if (image.size() < sizeof(Elf64_Ehdr)) return names;
  Elf64_Ehdr header;
  std::memcpy(&header, image.data(), sizeof(header));
  if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64)
    return names;
  auto section = [&](size_t index) {
    Elf64_Shdr s{};
    const size_t at = header.e_shoff + index * header.e_shentsize;
    if (at + sizeof(s) <= image.size()) std::memcpy(&s, image.data() + at, sizeof(s));
    return s;
  };
  for (size_t i = 0; i < header.e_shnum; ++i) {
    const Elf64_Shdr symbols = section(i);
    if (symbols.sh_type != SHT_DYNSYM || symbols.sh_entsize != sizeof(Elf64_Sym)) continue;
    const Elf64_Shdr strings = section(symbols.sh_link);
    for (size_t n = 1; n < symbols.sh_size / sizeof(Elf64_Sym); ++n) {
      Elf64_Sym symbol;
      const size_t at = symbols.sh_offset + n * sizeof(Elf64_Sym);
      if (at + sizeof(symbol) > image.size()) break;
      std::memcpy(&symbol, image.data() + at, sizeof(symbol));
      if (symbol.st_shndx == SHN_UNDEF) continue;
      const size_t name = strings.sh_offset + symbol.st_name;
      if (name >= image.size()) continue;
      names.emplace_back(image.data() + name, strnlen(image.data() + name, image.size() - name));
    }
  }
  return names;
}

TEST(PluginExports, LibraryDefinesOnlyTheEntry) {
  EXPECT_THAT(DefinedDynamicSymbols(NORV_TEST_PLUGIN_PATH),
              ::testing::ElementsAre("TOLMPluginInitialize"));
}

}  // namespace
