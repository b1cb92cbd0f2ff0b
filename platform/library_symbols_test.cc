#include "platform/library_symbols.h"

#include <dlfcn.h>
#include <elf.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "platform/files.h"

namespace platform::internal {
namespace {

uintptr_t addressOf(void* p) { return reinterpret_cast<uintptr_t>(p); }

[[gnu::noinline]] int functionOfThisProgram(int x) { return x * 3 + 1; }

TEST(LibrarySymbols, NamesFunctionsOfTheLoadedLibraries) {
  std::unique_ptr<LibrarySymbols> table(LibrarySymbols::loadAll());
  struct Case {
    const char* what;
    uintptr_t entry;
  };
  const Case cases[] = {
      {"qsort (C library)", addressOf(reinterpret_cast<void*>(&::qsort))},
      {"getenv (C library)", addressOf(reinterpret_cast<void*>(&::getenv))},
      {"nextafter (maths library)", addressOf(reinterpret_cast<void*>(static_cast<double (*)(double, double)>(&::nextafter)))},
      {"std::terminate (C++ library)", addressOf(reinterpret_cast<void*>(&std::terminate))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (uintptr_t offset : {uintptr_t{0}, uintptr_t{1}}) {
      const LibrarySymbol* s = table->find(c.entry + offset);
      ASSERT_NE(s, nullptr);
      EXPECT_EQ(s->address, c.entry);
      EXPECT_GT(s->size, offset);
      // Whichever of its names is given, it names this function.
      EXPECT_EQ(addressOf(::dlsym(RTLD_DEFAULT, s->name)), c.entry) << s->name;
    }
  }
}

TEST(LibrarySymbols, KnowsNothingOutsideTheLibraries) {
  std::unique_ptr<LibrarySymbols> table(LibrarySymbols::loadAll());
  ASSERT_GT(table->size(), 1000u);
  EXPECT_EQ(table->find(addressOf(reinterpret_cast<void*>(&functionOfThisProgram))), nullptr)
      << "the executable is named from its own tables";
  EXPECT_EQ(table->find(0), nullptr);
  EXPECT_EQ(table->find(UINTPTR_MAX), nullptr);
}

class LibraryFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Dl_info info{};
    ASSERT_NE(::dladdr(reinterpret_cast<void*>(&::qsort), &info), 0);
    std::ifstream in(info.dli_fname, std::ios::binary);
    library_.assign(std::istreambuf_iterator<char>(in), {});
    ASSERT_GT(library_.size(), sizeof(Elf64_Ehdr));
    auto dir = makePrivateTempDir("library_symbols_test");
    ASSERT_TRUE(dir.ok()) << dir.error().message();
    root_ = *dir;
  }
  void TearDown() override { std::system(("rm -rf '" + root_ + "'").c_str()); }

  std::string write(const std::string& name, const std::string& bytes) const {
    std::string path = root_ + "/" + name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  Elf64_Ehdr header() const {
    Elf64_Ehdr h;
    std::memcpy(&h, library_.data(), sizeof h);
    return h;
  }
  // The library with the size of its dynamic symbol table replaced.
  std::string withSymbolTableSize(uint64_t size) const {
    std::string bytes = library_;
    Elf64_Ehdr h = header();
    for (size_t i = 0; i < h.e_shnum; ++i) {
      Elf64_Shdr s;
      size_t at = h.e_shoff + i * sizeof s;
      std::memcpy(&s, bytes.data() + at, sizeof s);
      if (s.sh_type == SHT_DYNSYM || s.sh_type == SHT_SYMTAB) {
        s.sh_size = size;
        std::memcpy(bytes.data() + at, &s, sizeof s);
      }
    }
    return bytes;
  }

  std::string library_;
  std::string root_;
};

TEST_F(LibraryFileTest, ReadsAWholeLibraryAndRejectsBrokenOnes) {
  {
    LibrarySymbols table;
    EXPECT_TRUE(table.add(write("whole.so", library_).c_str(), 0));
    EXPECT_GT(table.size(), 1000u);
  }
  const Elf64_Ehdr h = header();
  struct Case {
    const char* what;
    std::string bytes;
  };
  const Case cases[] = {
      {"empty", ""},
      {"shorter than a header", library_.substr(0, sizeof(Elf64_Ehdr) - 1)},
      {"the header alone", library_.substr(0, sizeof(Elf64_Ehdr))},
      {"cut before its section headers", library_.substr(0, h.e_shoff)},
      {"cut inside its last section header", library_.substr(0, library_.size() - 1)},
      {"a symbol table running past the end", withSymbolTableSize(library_.size())},
      {"not ELF", std::string(4096, 'x')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LibrarySymbols table;
    EXPECT_FALSE(table.add(write("broken.so", c.bytes).c_str(), 0));
    EXPECT_EQ(table.size(), 0u);
  }
  LibrarySymbols table;
  EXPECT_FALSE(table.add((root_ + "/missing.so").c_str(), 0));
  EXPECT_FALSE(table.add(root_.c_str(), 0)) << "a directory";
}

}  // namespace
}  // namespace platform::internal
