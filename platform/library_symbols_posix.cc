#include "platform/library_symbols.h"

#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/auxv.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "platform/posix_util.h"

namespace platform::internal {
namespace {

// Whether [offset, offset + size) lies inside a file of `fileSize` bytes.
bool within(uint64_t offset, uint64_t size, uint64_t fileSize) {
  return offset <= fileSize && size <= fileSize - offset;
}

// The defined functions of the ELF image `file`, every bound checked
// against its size: the symbol table, else the dynamic one.
bool readSymbols(const unsigned char* file, size_t fileSize, uintptr_t base, std::vector<LibrarySymbol>& out) {
  Elf64_Ehdr header;
  std::memcpy(&header, file, sizeof header);
  if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64 ||
      header.e_ident[EI_DATA] != ELFDATA2LSB || header.e_shentsize != sizeof(Elf64_Shdr) ||
      !within(header.e_shoff, uint64_t{header.e_shnum} * sizeof(Elf64_Shdr), fileSize)) {
    return false;
  }
  auto section = [&](size_t i) {
    Elf64_Shdr s;
    std::memcpy(&s, file + header.e_shoff + i * sizeof s, sizeof s);
    return s;
  };
  size_t chosen = header.e_shnum;
  for (size_t i = 0; i < header.e_shnum; ++i) {
    uint32_t type = section(i).sh_type;
    if (type == SHT_SYMTAB) {
      chosen = i;
      break;
    }
    if (type == SHT_DYNSYM && chosen == header.e_shnum) chosen = i;
  }
  if (chosen == header.e_shnum) return false;
  const Elf64_Shdr table = section(chosen);
  if (table.sh_entsize != sizeof(Elf64_Sym) || table.sh_link >= header.e_shnum ||
      !within(table.sh_offset, table.sh_size, fileSize)) {
    return false;
  }
  const Elf64_Shdr names = section(table.sh_link);
  // The last name must end inside the section.
  if (names.sh_type != SHT_STRTAB || names.sh_size == 0 || !within(names.sh_offset, names.sh_size, fileSize) ||
      file[names.sh_offset + names.sh_size - 1] != '\0') {
    return false;
  }
  const char* text = reinterpret_cast<const char*>(file + names.sh_offset);
  const size_t count = table.sh_size / sizeof(Elf64_Sym);
  out.reserve(out.size() + count);
  for (size_t i = 0; i < count; ++i) {
    Elf64_Sym sym;
    std::memcpy(&sym, file + table.sh_offset + i * sizeof sym, sizeof sym);
    const int type = ELF64_ST_TYPE(sym.st_info);
    // Frames are code; a symbol of no size holds no address.
    if (type != STT_FUNC || sym.st_shndx == SHN_UNDEF || sym.st_size == 0 ||
        sym.st_name >= names.sh_size) {
      continue;
    }
    out.push_back({base + sym.st_value, sym.st_size, text + sym.st_name});
  }
  return true;
}

int addLoaded(dl_phdr_info* info, size_t, void* data) {
  // The executable has no name here, and the kernel's virtual library no
  // file of its own.
  if (info->dlpi_name == nullptr || info->dlpi_name[0] == '\0') return 0;
  if (info->dlpi_addr == getauxval(AT_SYSINFO_EHDR)) return 0;
  static_cast<LibrarySymbols*>(data)->add(info->dlpi_name, info->dlpi_addr);
  return 0;
}

}  // namespace

LibrarySymbols::~LibrarySymbols() {
  for (const Mapping& m : mappings_) ::munmap(m.data, m.size);
}

LibrarySymbols* LibrarySymbols::loadAll() {
  auto* symbols = new LibrarySymbols;
  dl_iterate_phdr(addLoaded, symbols);
  symbols->finish();
  return symbols;
}

bool LibrarySymbols::add(const char* path, uintptr_t base) {
  posix::UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return false;
  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < static_cast<off_t>(sizeof(Elf64_Ehdr))) {
    return false;
  }
  const auto size = static_cast<size_t>(st.st_size);
  void* data = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd.get(), 0);
  if (data == MAP_FAILED) return false;
  const size_t before = symbols_.size();
  if (!readSymbols(static_cast<const unsigned char*>(data), size, base, symbols_)) {
    symbols_.resize(before);
    ::munmap(data, size);
    return false;
  }
  mappings_.push_back({data, size});
  return true;
}

void LibrarySymbols::finish() {
  // Of several names for one address (aliases), the one given is the first
  // in its library's string table: the same one at every start.
  std::sort(symbols_.begin(), symbols_.end(), [](const LibrarySymbol& a, const LibrarySymbol& b) {
    return a.address != b.address ? a.address < b.address : a.name < b.name;
  });
}

const LibrarySymbol* LibrarySymbols::find(uintptr_t pc) const {
  auto after = std::upper_bound(symbols_.begin(), symbols_.end(), pc,
                                [](uintptr_t p, const LibrarySymbol& s) { return p < s.address; });
  if (after == symbols_.begin()) return nullptr;
  // Of the symbols that start at the nearest address at or below `pc`, the
  // first in order that holds it.
  const uintptr_t start = (after - 1)->address;
  const LibrarySymbol* found = nullptr;
  for (auto it = after; it != symbols_.begin() && (it - 1)->address == start; --it) {
    if (pc - start < (it - 1)->size) found = &*(it - 1);
  }
  return found;
}

}  // namespace platform::internal
