// Internal to platform/: the symbol tables of the shared libraries, for
// naming frames outside the executable. The stack reader reads only the
// executable's own file; frames in a shared library are named from here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace platform::internal {

struct LibrarySymbol {
  uintptr_t address;  // where it is loaded
  uintptr_t size;
  const char* name;  // points into the library's file, mapped for good
};

class LibrarySymbols {
 public:
  LibrarySymbols() = default;
  LibrarySymbols(const LibrarySymbols&) = delete;
  LibrarySymbols& operator=(const LibrarySymbols&) = delete;
  // Unmaps the files; the process's own table is never destroyed.
  ~LibrarySymbols();

  // The table of every shared library loaded now (the executable and the
  // kernel's virtual library left out). Not for a signal handler.
  static LibrarySymbols* loadAll();

  // Adds the functions of the ELF file at `path`, loaded at
  // `base`: its full symbol table if it has one, else its dynamic one.
  // False, with nothing added, for a file that cannot be read or is not a
  // well-formed 64-bit ELF file. Call finish() after the last one.
  bool add(const char* path, uintptr_t base);
  void finish();

  // The symbol whose range holds `pc`, or null. Async-signal-safe.
  const LibrarySymbol* find(uintptr_t pc) const;

  size_t size() const { return symbols_.size(); }

 private:
  struct Mapping {
    void* data;
    size_t size;
  };
  std::vector<LibrarySymbol> symbols_;
  std::vector<Mapping> mappings_;
};

}  // namespace platform::internal
