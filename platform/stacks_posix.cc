#include "platform/stacks.h"

#include <backtrace.h>
#include <dirent.h>
#include <fcntl.h>
#include <link.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <unwind.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdarg>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <unordered_map>

// libiberty's header declares basename() itself unless told that the C
// library already did (<cstring> above).
#define HAVE_DECL_BASENAME 1
#include <libiberty/demangle.h>

#include "platform/fault_support.h"
#include "platform/library_symbols.h"

#ifndef PLATFORM_MAIN_MODULE_DIR
#define PLATFORM_MAIN_MODULE_DIR "tools/encoder"
#endif

namespace platform {
namespace {

// Set while this thread is inside libbacktrace.
thread_local bool inSymbolLookup = false;

// The one file that libbacktrace reads: the executable's own.
constexpr const char* kExecutableFile = "/proc/self/exe";

// libbacktrace's allocator asks the system for a page or a few at a time
// (about 700 requests by the end of a start); inside a lookup those come
// from here instead. Address space is reserved once, and its pages are
// backed as they are first written, as a mapping's would be. Taking is
// lock-free, so that it serves inside a signal handler; what libbacktrace
// frees it keeps on its own free list, since an unmap here fails.
class LookupArena {
 public:
  void reserve() {
    if (begin_.load(std::memory_order_acquire) != 0) return;
    void* p = ::mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) return;
    begin_.store(reinterpret_cast<uintptr_t>(p), std::memory_order_release);
  }
  // Null when not reserved or used up: the caller maps on its own then.
  void* take(size_t length) {
    uintptr_t begin = begin_.load(std::memory_order_acquire);
    if (begin == 0 || length == 0 || length > kSize) return nullptr;
    size_t pages = (length + kPage - 1) & ~(kPage - 1);
    size_t at = used_.fetch_add(pages, std::memory_order_relaxed);
    if (at > kSize - pages) return nullptr;  // the rest stays unused
    return reinterpret_cast<void*>(begin + at);
  }
  bool holds(const void* p) const {
    uintptr_t begin = begin_.load(std::memory_order_acquire);
    auto a = reinterpret_cast<uintptr_t>(p);
    return begin != 0 && a >= begin && a - begin < kSize;
  }

 private:
  static constexpr size_t kSize = size_t{64} << 20;
  static constexpr size_t kPage = 4096;
  std::atomic<uintptr_t> begin_{0};
  std::atomic<size_t> used_{0};
};

LookupArena lookupArena;

}  // namespace
}  // namespace platform

// The direct mmap() and munmap() calls of the program's own code and its
// static libraries pass here (the link wraps them); libbacktrace's private
// anonymous pages come from the lookup arena.
extern "C" void* __real_mmap(void* addr, size_t length, int prot, int flags, int fd, off_t offset);
extern "C" int __real_munmap(void* addr, size_t length);
extern "C" void* __wrap_mmap(void* addr, size_t length, int prot, int flags, int fd, off_t offset) {
  if (platform::inSymbolLookup && addr == nullptr && fd == -1 && offset == 0 &&
      prot == (PROT_READ | PROT_WRITE) && flags == (MAP_PRIVATE | MAP_ANONYMOUS)) {
    if (void* p = platform::lookupArena.take(length)) return p;
  }
  return __real_mmap(addr, length, prot, flags, fd, offset);
}
extern "C" int __wrap_munmap(void* addr, size_t length) {
  if (platform::lookupArena.holds(addr)) {
    errno = EINVAL;
    return -1;
  }
  return __real_munmap(addr, length);
}

// Every open() of the program passes here (the link wraps it). Inside
// libbacktrace, only the executable may be opened: the stacks that matter
// are the program's own, named from its own debug information. Left to
// itself, libbacktrace would also read the system's separate debug files (a
// debugging package may have put the C library's there: about 20 MB to
// inflate, a tenth of a second at every start) and every shared library's
// symbol table, which it sorts with a slow sort of its own (about a quarter
// of the program's start). The shared libraries are named from the
// platform's own table of their symbols instead (library_symbols.h).
extern "C" int __real_open(const char* path, int flags, ...);
extern "C" int __wrap_open(const char* path, int flags, ...) {
  int mode = 0;
  if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
    va_list args;
    va_start(args, flags);
    mode = va_arg(args, int);
    va_end(args);
  }
  if (platform::inSymbolLookup && path != nullptr && std::strcmp(path, platform::kExecutableFile) != 0) {
    errno = ENOENT;
    return -1;
  }
  return __real_open(path, flags, mode);
}

// libbacktrace sorts its tables (the executable's symbols, the units'
// address ranges, a unit's functions and lines once it is first named) with
// a sort of its own that moves elements a byte at a time: a tenth of the
// program's start. Its calls pass here (the link wraps them) and go to
// std::sort for the element sizes that it uses, which allocates nothing and
// so serves inside a signal handler as well. Elements that compare equal
// (symbols at one address) are ordered by their contents, word by word,
// which for a symbol is its name's place in the string table.
namespace platform {
namespace {

template <size_t N>
struct SortElement {
  uint64_t words[N / 8];
};

template <size_t N>
void sortElements(void* base, size_t count, int (*compare)(const void*, const void*)) {
  auto* first = static_cast<SortElement<N>*>(base);
  std::sort(first, first + count, [compare](const SortElement<N>& a, const SortElement<N>& b) {
    if (int c = compare(&a, &b); c != 0) return c < 0;
    return std::lexicographical_compare(a.words, a.words + N / 8, b.words, b.words + N / 8);
  });
}

}  // namespace
}  // namespace platform

extern "C" void __real_backtrace_qsort(void* base, size_t count, size_t size,
                                       int (*compare)(const void*, const void*));
extern "C" void __wrap_backtrace_qsort(void* base, size_t count, size_t size,
                                       int (*compare)(const void*, const void*)) {
  if (reinterpret_cast<uintptr_t>(base) % alignof(uint64_t) == 0) {
    switch (size) {
      case 16:
        return platform::sortElements<16>(base, count, compare);
      case 24:
        return platform::sortElements<24>(base, count, compare);
      case 32:
        return platform::sortElements<32>(base, count, compare);
      default:
        break;
    }
  }
  __real_backtrace_qsort(base, count, size, compare);
}

namespace platform {
namespace internal {

void TextOut::put(std::string_view text) {
  size_t room = capacity - size;
  size_t n = text.size() < room ? text.size() : room;
  if (n > 0) std::memcpy(data + size, text.data(), n);
  size += n;
  if (n < text.size()) full = true;
}

void TextOut::putDecimal(int64_t value) {
  char digits[24];
  int n = 0;
  uint64_t v = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  if (value < 0) put('-');
  while (n > 0) put(digits[--n]);
}

void TextOut::putHex(uint64_t value) {
  char digits[16];
  int n = 0;
  do {
    digits[n++] = "0123456789abcdef"[value & 15];
    value >>= 4;
  } while (value != 0);
  while (n > 0) put(digits[--n]);
}

}  // namespace internal

namespace {

using internal::TextOut;

// ---------------------------------------------------------------------------
// Naming: how a symbol and its source file become "<import path>.<name>".
//
// Import path, from the source file that the debug information gives for
// the frame (for an inlined frame the position of its call inside the frame's
// own function, so always a line of that function's definition):
//   - a file outside the source tree (absolute, starting with "../" or "./",
//     unknown, or code outside the executable) gives "runtime";
//   - a file in PLATFORM_MAIN_MODULE_DIR, the directory of main(), gives
//     "main";
//   - any other gives "varkel3/" + the file's directory ("varkel3/base/flag"),
//     "varkel3" for a file at the root.
// Name within the module, from the demangled C++ name (a plain name from the
// debug information is read the same way):
//   1. A return type in front of the name, the parameter lists, template
//      arguments, ABI tags ("[abi:cxx11]"), trailing qualifiers (const, &,
//      &&, volatile) and clone suffixes (" [clone .isra.0]") are dropped.
//   2. The rest splits at "::" into components. "(anonymous namespace)" is
//      dropped. Leading components that look like namespaces are dropped:
//      not the last component, no template arguments, no parameter list,
//      beginning with a lower-case letter or "_" (the program's namespaces
//      are lower case, its types capitalised). Everything from the first
//      component that is kept onward stays, joined by ".".
//   3. A lambda "{lambda(...)#N}" is written "func<N>" (the compiler's
//      ordinal of the lambda within its enclosing function, 1-based), and
//      the operator() or _FUN that follows it is dropped; a lambda with no
//      enclosing function is "glob.func<N>". "{unnamed type#N}" is
//      "type<N>". Operators keep their text ("operator==", "operator()").
//   4. An empty result is "?".
// The name read is the symbol table's for a frame's real function, and the
// debug information's for a call expanded inline. The compiler records the
// full (mangled) name there only for functions with linkage: an inlined
// function of an anonymous namespace, a member of a class declared there, or
// an inlined lambda of such a function keeps only its own plain name
// ("varkel3/base/flag.parse", "varkel3/base/flag.operator()"); its import path
// still comes from its file. In unoptimised builds libbacktrace at times
// finds no debug information for code in a section of its own (an inline
// function or template instance with linkage, when its unit is large);
// such a frame has no file and takes the run-time form.
// So names never start with "varkel3_" or "varkel3..z2f": every in-tree name
// starts with "varkel3/" or "main.", every other with "runtime.".
// Examples: base::flag::Bool(std::string_view, bool) in base/flag/flag.cc is
// "varkel3/base/flag.Bool"; cdpclient::Holder::Close(...) is
// "varkel3/browser/cdp_client.Holder.Close"; the first lambda in
// encoder::(anonymous namespace)::run() is "main.run.func1".
// ---------------------------------------------------------------------------

bool isIdentChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$';
}
bool isOperatorChar(char c) { return c != '\0' && std::strchr("+-*/%^&|~!=<>,", c) != nullptr; }
bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

struct Component {
  enum Kind { Plain, Operator, Lambda, Unnamed, AnonNamespace, Other } kind = Plain;
  std::string_view text;  // the whole component
  std::string_view name;  // identifier or operator text
  bool templated = false;
  bool params = false;
  int ordinal = 0;
};

constexpr int kMaxComponents = 32;

// Skips a balanced bracket group starting at s[i] (one of "<([{"); returns
// the index after it, or s.size() when it does not close.
size_t skipGroup(std::string_view s, size_t i) {
  int depth = 0;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c == '<' || c == '(' || c == '[' || c == '{') ++depth;
    if (c == '>' || c == ')' || c == ']' || c == '}') {
      if (--depth == 0) return i + 1;
    }
  }
  return s.size();
}

int trailingOrdinal(std::string_view text) {
  size_t hash = text.rfind('#');
  if (hash == std::string_view::npos) return 1;
  int n = 0;
  for (size_t i = hash + 1; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) n = n * 10 + (text[i] - '0');
  return n > 0 ? n : 1;
}

void analyse(Component& c, size_t nameEnd) {
  std::string_view t = c.text;
  if (c.kind == Component::Operator) {
    c.name = t.substr(0, nameEnd);
  } else if (t == "(anonymous namespace)") {
    c.kind = Component::AnonNamespace;
    return;
  } else if (startsWith(t, "{lambda(")) {
    c.kind = Component::Lambda;
    c.ordinal = trailingOrdinal(t);
    return;
  } else if (startsWith(t, "{unnamed type#")) {
    c.kind = Component::Unnamed;
    c.ordinal = trailingOrdinal(t);
    return;
  } else if (!t.empty() && !isIdentChar(t[0]) && t[0] != '~') {
    c.kind = Component::Other;
    c.name = t;
    return;
  } else {
    nameEnd = 0;
    if (nameEnd < t.size() && t[nameEnd] == '~') ++nameEnd;
    while (nameEnd < t.size() && isIdentChar(t[nameEnd])) ++nameEnd;
    c.name = t.substr(0, nameEnd);
  }
  size_t i = nameEnd;
  while (startsWith(t.substr(i), "[abi:")) i = skipGroup(t, i);
  if (i < t.size() && t[i] == '<') {
    c.templated = true;
    i = skipGroup(t, i);
  }
  c.params = i < t.size() && t[i] == '(';
}

// Splits a demangled name into its components (step 1 and the split of
// step 2 above).
int splitComponents(std::string_view s, Component* out) {
  size_t clone = s.find(" [clone ");
  if (clone != std::string_view::npos) s = s.substr(0, clone);
  int n = 0;
  size_t i = 0;
  while (i < s.size()) {
    size_t begin = i;
    Component c;
    size_t nameEnd = 0;
    if (startsWith(s.substr(i), "operator") && (i + 8 >= s.size() || !isIdentChar(s[i + 8]))) {
      c.kind = Component::Operator;
      size_t j = i + 8;
      if (startsWith(s.substr(j), "()") || startsWith(s.substr(j), "[]")) {
        j += 2;
      } else if (j < s.size() && isOperatorChar(s[j])) {
        while (j < s.size() && isOperatorChar(s[j])) ++j;
      } else {
        // Conversion, new, delete: the operator's text runs to its
        // parameter list.
        while (j < s.size() && s[j] != '(') j = (s[j] == '<') ? skipGroup(s, j) : j + 1;
      }
      nameEnd = j - begin;
      i = j;
    }
    int depth = 0;
    for (; i < s.size(); ++i) {
      char ch = s[i];
      if (depth == 0 && (ch == ' ' || (ch == ':' && i + 1 < s.size() && s[i + 1] == ':'))) break;
      if (ch == '<' || ch == '(' || ch == '[' || ch == '{') ++depth;
      if ((ch == '>' || ch == ')' || ch == ']' || ch == '}') && depth > 0) --depth;
    }
    c.text = s.substr(begin, i - begin);
    analyse(c, nameEnd);
    bool more = false;
    if (i < s.size() && s[i] == ' ') {
      if (c.params) {
        // Qualifiers after a parameter list; a local entity of this
        // function may follow them.
        for (;;) {
          std::string_view rest = s.substr(i);
          std::string_view words[] = {" const", " volatile", " &&", " &", " noexcept"};
          bool skipped = false;
          for (std::string_view w : words) {
            if (startsWith(rest, w)) {
              i += w.size();
              skipped = true;
              break;
            }
          }
          if (!skipped) break;
        }
        if (startsWith(s.substr(i), "::")) {
          i += 2;
          more = true;
        } else {
          i = s.size();
        }
      } else {
        // What came before the space was a return type.
        n = 0;
        ++i;
        continue;
      }
    } else if (i < s.size()) {
      i += 2;  // "::"
      more = true;
    }
    if (n < kMaxComponents) out[n++] = c;
    if (!more) break;
  }
  return n;
}

void writeFunctionName(TextOut& out, std::string_view demangled) {
  Component comps[kMaxComponents];
  int n = splitComponents(demangled, comps);
  int last = n - 1;
  bool dropping = true;
  bool wrote = false;
  for (int k = 0; k < n; ++k) {
    const Component& c = comps[k];
    if (c.kind == Component::AnonNamespace) continue;
    if (k > 0 && comps[k - 1].kind == Component::Lambda &&
        ((c.kind == Component::Operator && c.name == "operator()") || (c.kind == Component::Plain && c.name == "_FUN"))) {
      continue;
    }
    if (dropping && k < last && c.kind == Component::Plain && !c.templated && !c.params && !c.name.empty() &&
        ((c.name[0] >= 'a' && c.name[0] <= 'z') || c.name[0] == '_')) {
      continue;
    }
    dropping = false;
    if (wrote) out.put('.');
    switch (c.kind) {
      case Component::Lambda:
        if (!wrote) out.put("glob.");
        out.put("func");
        out.putDecimal(c.ordinal);
        break;
      case Component::Unnamed:
        out.put("type");
        out.putDecimal(c.ordinal);
        break;
      default:
        out.put(c.name);
        break;
    }
    wrote = true;
  }
  if (!wrote) out.put('?');
}

void demangleInto(const char* text, size_t length, void* opaque) {
  static_cast<TextOut*>(opaque)->put(std::string_view(text, length));
}

// Mangled names longer than this are not demangled: the demangler keeps its
// working tables on the stack, in proportion to the name, and the fault path
// runs on a thread's alternate signal stack.
constexpr size_t kMaxDemangledInput = 4096;

bool isMangled(const char* symbol) { return symbol[0] == '_' && symbol[1] == 'Z'; }

bool inSourceTree(std::string_view file) {
  return !file.empty() && file[0] != '/' && !startsWith(file, "../") && !startsWith(file, "./");
}

void writeImportPath(TextOut& out, std::string_view file, bool inTree) {
  if (!inTree) {
    out.put("runtime");
    return;
  }
  size_t slash = file.rfind('/');
  std::string_view dir = slash == std::string_view::npos ? std::string_view() : file.substr(0, slash);
  if (dir == PLATFORM_MAIN_MODULE_DIR) {
    out.put("main");
    return;
  }
  out.put("varkel3");
  if (!dir.empty()) {
    out.put('/');
    out.put(dir);
  }
}

void writeModuleName(TextOut& out, const char* symbol, std::string_view file, bool inTree) {
  writeImportPath(out, file, inTree);
  out.put('.');
  size_t length = std::strlen(symbol);
  if (isMangled(symbol) && length <= kMaxDemangledInput) {
    char buffer[4096];
    TextOut demangled{buffer, sizeof buffer};
    if (cplus_demangle_v3_callback(symbol, DMGL_PARAMS | DMGL_ANSI, demangleInto, &demangled) != 0) {
      writeFunctionName(out, std::string_view(buffer, demangled.size));
      return;
    }
  }
  writeFunctionName(out, std::string_view(symbol, length));
}

// ---------------------------------------------------------------------------
// Symbolisation state.

std::atomic<backtrace_state*> btState{nullptr};
// Made with the state and published before it; never freed.
std::atomic<const internal::LibrarySymbols*> libraryTable{nullptr};
// Lookups outside signal handlers take turns. libbacktrace's threaded state
// would let them race: each reader of a unit's tables for the first time
// builds its own copy and one wins, published with atomics inside the
// uninstrumented library that ThreadSanitizer cannot see. The fault path
// and the stack request handler never take this lock (it may be held by the
// very thread they interrupt) and rely on libbacktrace's own safety.
std::mutex lookupMu;
std::mutex btStateMu;
std::atomic<bool> prepared{false};

void ignoreError(void*, const char*, int) {}

backtrace_state* stateOrCreate() {
  backtrace_state* st = btState.load(std::memory_order_acquire);
  if (st) return st;
  std::lock_guard lock(btStateMu);
  st = btState.load(std::memory_order_relaxed);
  if (!st) {
    // threaded: the state is read by every thread at once, the fault path's
    // included; it caches what it reads and is never freed. The arena and
    // the shared libraries' table come first, ready for its first lookup.
    lookupArena.reserve();
    libraryTable.store(internal::LibrarySymbols::loadAll(), std::memory_order_release);
    st = backtrace_create_state(kExecutableFile, 1, ignoreError, nullptr);
    btState.store(st, std::memory_order_release);
  }
  return st;
}

// The executable's own code, as opposed to shared libraries: only frames in
// it can belong to the source tree.
std::atomic<uintptr_t> mainCodeBegin{0};
std::atomic<uintptr_t> mainCodeEnd{0};

int findMainCode(dl_phdr_info* info, size_t, void*) {
  // The first object listed is the executable itself.
  uintptr_t lo = UINTPTR_MAX, hi = 0;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const auto& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_LOAD || !(ph.p_flags & PF_X)) continue;
    uintptr_t b = info->dlpi_addr + ph.p_vaddr;
    lo = b < lo ? b : lo;
    hi = b + ph.p_memsz > hi ? b + ph.p_memsz : hi;
  }
  if (hi > lo) {
    mainCodeBegin.store(lo);
    mainCodeEnd.store(hi);
  }
  return 1;
}

bool inMainExecutable(uintptr_t pc) {
  uintptr_t end = mainCodeEnd.load(std::memory_order_relaxed);
  if (end == 0) return true;  // not known yet: judge by the file alone
  return pc >= mainCodeBegin.load(std::memory_order_relaxed) && pc < end;
}

constexpr int kMaxInline = 48;

struct Chain {
  struct Entry {
    const char* function;
    const char* file;
    int line;
  };
  int count = 0;
  Entry entries[kMaxInline];
};

// libbacktrace hands over names and files that point into its own tables,
// which it keeps for the life of the state.
int addToChain(void* data, uintptr_t, const char* file, int line, const char* function) {
  auto* chain = static_cast<Chain*>(data);
  // The last entry is the real function; past the limit, keep it last.
  int at = chain->count < kMaxInline ? chain->count++ : kMaxInline - 1;
  chain->entries[at] = {function, file, line};
  return 0;
}

struct Symbol {
  const char* name = nullptr;
  uintptr_t entry = 0;
};

void takeSymbol(void* data, uintptr_t, const char* name, uintptr_t value, uintptr_t) {
  auto* s = static_cast<Symbol*>(data);
  s->name = name;
  s->entry = name ? value : 0;
}

struct FrameView {
  std::string_view function;
  const char* file;  // never null
  int line;
  uintptr_t pc;
  uintptr_t entry;
  int inlineIndex;
  bool real;
  bool inlined;  // a call expanded inline into the frame that follows
};

// The frames at one return address, innermost first. Allocation-free.
template <class Sink>
void forEachFrameAt(backtrace_state* st, uintptr_t returnAddress, Sink&& sink) {
  uintptr_t pc = returnAddress - 1;
  Chain chain;
  Symbol sym;
  if (st) {
    // Restored, not cleared: a fault handler may look up inside a lookup.
    const bool outer = inSymbolLookup;
    inSymbolLookup = true;
    backtrace_pcinfo(st, pc, addToChain, ignoreError, &chain);
    backtrace_syminfo(st, pc, takeSymbol, ignoreError, &sym);
    inSymbolLookup = outer;
  }
  if (!sym.name) {
    const internal::LibrarySymbols* libraries = libraryTable.load(std::memory_order_acquire);
    if (const internal::LibrarySymbol* s = libraries ? libraries->find(pc) : nullptr) {
      sym.name = s->name;
      sym.entry = s->address;
    }
  }
  if (chain.count == 0) chain.entries[chain.count++] = {nullptr, nullptr, 0};
  bool inMain = inMainExecutable(pc);
  for (int i = 0; i < chain.count; ++i) {
    const Chain::Entry& e = chain.entries[i];
    bool outermost = i == chain.count - 1;
    // Functions with internal or no linkage carry only their plain name in
    // the debug information; the symbol table has the full one.
    const char* symbol = e.function;
    if (outermost && sym.name && (!symbol || !isMangled(symbol))) symbol = sym.name;
    const char* file = e.file ? e.file : "";
    char nameBuffer[512];
    TextOut name{nameBuffer, sizeof nameBuffer};
    if (symbol) {
      writeModuleName(name, symbol, file, inMain && inSourceTree(file));
    } else {
      name.put('?');
    }
    sink(FrameView{std::string_view(nameBuffer, name.size), file, e.line, pc, sym.entry, i,
                   outermost && symbol != nullptr, !outermost});
  }
}

constexpr uintptr_t kInlineSkipShift = 56;
constexpr uintptr_t kAddressMask = (uintptr_t{1} << kInlineSkipShift) - 1;

// ---------------------------------------------------------------------------
// The per-address cache of the frame walk. Entries are never freed: frames
// handed out by callerFrame live for the process.

using FrameList = std::vector<Frame>;

struct FrameCache {
  std::shared_mutex mu;
  std::unordered_map<uintptr_t, std::unique_ptr<const FrameList>> byAddress;
};

FrameCache& frameCache() {
  static FrameCache* cache = new FrameCache;
  return *cache;
}

FrameList symbolise(uintptr_t returnAddress) {
  FrameList list;
  std::lock_guard lock(lookupMu);
  forEachFrameAt(stateOrCreate(), returnAddress, [&](const FrameView& v) {
    list.push_back(Frame{std::string(v.function), v.file, v.line, v.pc, v.entry, v.inlineIndex, v.real});
  });
  return list;
}

const FrameList& framesAt(uintptr_t returnAddress) {
  FrameCache& cache = frameCache();
  {
    std::shared_lock lock(cache.mu);
    auto it = cache.byAddress.find(returnAddress);
    if (it != cache.byAddress.end()) return *it->second;
  }
  auto list = std::make_unique<const FrameList>(symbolise(returnAddress));
  std::unique_lock lock(cache.mu);
  auto [it, inserted] = cache.byAddress.try_emplace(returnAddress, std::move(list));
  return *it->second;
}

std::vector<const Frame*> framesFrom(const uintptr_t* pcs, size_t n, int depth, size_t count) {
  std::vector<const Frame*> result;
  if (depth < 0) return result;
  size_t level = static_cast<size_t>(depth);
  for (size_t i = 0; i < n && result.size() < count; ++i) {
    const FrameList& frames = framesAt(pcs[i]);
    for (const Frame& f : frames) {
      if (level > 0) {
        --level;
        continue;
      }
      result.push_back(&f);
      if (result.size() == count) break;
    }
  }
  return result;
}

constexpr size_t kMaxCapture = 1024;

}  // namespace

namespace internal {

namespace {

struct UnwindCapture {
  uintptr_t* out;
  size_t capacity;
  size_t count;
  int skip;
  bool waitForSignalFrame;
};

_Unwind_Reason_Code unwindStep(_Unwind_Context* context, void* arg) {
  auto* c = static_cast<UnwindCapture*>(arg);
  int beforeInstruction = 0;
  uintptr_t ip = _Unwind_GetIPInfo(context, &beforeInstruction);
  if (ip == 0) return _URC_END_OF_STACK;
  if (c->waitForSignalFrame) {
    if (!beforeInstruction) return _URC_NO_REASON;
    c->waitForSignalFrame = false;
  } else if (c->skip > 0) {
    --c->skip;
    return _URC_NO_REASON;
  }
  if (c->count == c->capacity) return _URC_END_OF_STACK;
  c->out[c->count++] = beforeInstruction ? ip + 1 : ip;
  return _URC_NO_REASON;
}

}  // namespace

size_t captureReturnAddresses(uintptr_t* out, size_t capacity, int skip, bool fromSignalFrame) {
  // The unwinder's first frame is this function itself.
  UnwindCapture c{out, capacity, 0, skip + 1, fromSignalFrame};
  _Unwind_Backtrace(unwindStep, &c);
  if (fromSignalFrame && c.count == 0) {
    c = UnwindCapture{out, capacity, 0, skip + 1, false};
    _Unwind_Backtrace(unwindStep, &c);
  }
  return c.count;
}

void writeStackHeader(TextOut& out, int64_t threadId) {
  out.put("thread ");
  out.putDecimal(threadId);
  out.put(" [running]:\n");
}

void writeStackFrames(TextOut& out, const uintptr_t* returnAddresses, size_t count) {
  backtrace_state* st = btState.load(std::memory_order_acquire);
  for (size_t i = 0; i < count && !out.full; ++i) {
    forEachFrameAt(st, returnAddresses[i] & kAddressMask, [&](const FrameView& v) {
      out.put(v.function);
      out.put(v.inlined ? "(...)\n\t" : "()\n\t");
      if (v.file[0] != '\0') {
        out.put(v.file);
        out.put(':');
        out.putDecimal(v.line);
        if (v.real && v.entry != 0) {
          out.put(" +0x");
          out.putHex(v.pc + 1 - v.entry);
        }
      } else {
        out.put("pc=0x");
        out.putHex(v.pc);
      }
      out.put('\n');
    });
  }
}

namespace {
thread_local char threadName[32];
}

const char* currentThreadName() { return threadName; }

void setCurrentThreadName(std::string_view name) {
  size_t n = name.size() < sizeof threadName - 1 ? name.size() : sizeof threadName - 1;
  std::memcpy(threadName, name.data(), n);
  threadName[n] = '\0';
}

bool stacksPrepared() { return prepared.load(std::memory_order_acquire); }

// ---------------------------------------------------------------------------
// Other threads' stacks: the collector asks each thread by a signal, and the
// thread writes its own stack into a slot that the collector prepared.

namespace {

constexpr int kSlots = 64;
constexpr size_t kSlotBytes = 32 * 1024;

enum SlotState : int { kFree = 0, kRequested = 1, kWriting = 2, kDone = 3 };

struct Slot {
  std::atomic<int> state{kFree};
  std::atomic<pid_t> threadId{0};
  size_t size = 0;
  char text[kSlotBytes];
};

// Made once and never freed: a thread that answers after the collector gave
// up still writes into valid memory.
std::atomic<Slot*> slots{nullptr};
std::atomic<int> stackRequestSignal{0};

pid_t gettidNow() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

void answerStackRequest(int, siginfo_t*, void*) {
  int savedErrno = errno;
  Slot* all = slots.load(std::memory_order_acquire);
  pid_t self = gettidNow();
  for (int i = 0; all && i < kSlots; ++i) {
    Slot& s = all[i];
    int expected = kRequested;
    if (s.threadId.load(std::memory_order_acquire) != self) continue;
    if (!s.state.compare_exchange_strong(expected, kWriting)) continue;
    uintptr_t pcs[256];
    size_t n = captureReturnAddresses(pcs, 256, 0, true);
    TextOut out{s.text, kSlotBytes};
    writeStackHeader(out, self);
    writeStackFrames(out, pcs, n);
    s.size = out.size;
    s.state.store(kDone, std::memory_order_release);
    break;
  }
  errno = savedErrno;
}

}  // namespace

void installStackRequestHandler() {
  if (stackRequestSignal.load() != 0) return;
  int sig = SIGRTMIN + 4;
  struct sigaction sa {};
  sa.sa_sigaction = answerStackRequest;
  // On the thread's own stack: the request comes from another thread, not
  // from an overflow, and a thread's alternate stack may be the small one
  // that a sanitizer's runtime gives every thread.
  sa.sa_flags = SA_SIGINFO | SA_RESTART;
  sigemptyset(&sa.sa_mask);
  if (::sigaction(sig, &sa, nullptr) == 0) stackRequestSignal.store(sig);
}

int stackRequestSignalNumber() { return stackRequestSignal.load(); }

}  // namespace internal

// ---------------------------------------------------------------------------
// The public operations. Each one that captures is kept out of line, so
// that the number of its own frames in the capture is fixed.

void prepareStacks() {
  backtrace_state* st = stateOrCreate();
  dl_iterate_phdr(findMainCode, nullptr);
  // Opening the debug information and building the address and symbol
  // tables happens on the first lookup; do it now, outside any signal
  // handler. A symbol lookup is enough, and does not read the function
  // tables of a unit: those of each unit are read when it is first named,
  // with libbacktrace's own allocator on the lookup arena, both safe in a
  // handler.
  if (st != nullptr) {
    Symbol sym;
    inSymbolLookup = true;
    backtrace_syminfo(st, reinterpret_cast<uintptr_t>(&prepareStacks), takeSymbol, ignoreError, &sym);
    inSymbolLookup = false;
  }
  internal::installStackRequestHandler();
  prepared.store(true, std::memory_order_release);
}

namespace {

// stackText's layout for the stack of thread `threadId` at `pcs`.
size_t writeStackText(int64_t threadId, const uintptr_t* pcs, size_t n, char* buffer, size_t size) {
  if (!prepared.load(std::memory_order_acquire)) stateOrCreate();
  TextOut out{buffer, size};
  internal::writeStackHeader(out, threadId);
  std::lock_guard lock(lookupMu);
  internal::writeStackFrames(out, pcs, n);
  return out.size;
}

}  // namespace

[[gnu::noinline]] size_t stackText(char* buffer, size_t size) {
  uintptr_t pcs[kMaxCapture];
  size_t n = internal::captureReturnAddresses(pcs, kMaxCapture, 1, false);
  return writeStackText(currentThreadId(), pcs, n, buffer, size);
}

[[gnu::noinline]] StackCapture captureStack() {
  StackCapture capture;
  capture.threadId = currentThreadId();
  capture.returnAddresses.resize(kMaxCapture);
  size_t n = internal::captureReturnAddresses(capture.returnAddresses.data(), kMaxCapture, 1, false);
  capture.returnAddresses.resize(n);
  capture.returnAddresses.shrink_to_fit();
  return capture;
}

size_t stackTextOf(const StackCapture& capture, char* buffer, size_t size) {
  return writeStackText(capture.threadId, capture.returnAddresses.data(), capture.returnAddresses.size(), buffer,
                        size);
}

[[gnu::noinline]] size_t returnAddresses(std::span<uintptr_t> buffer, int skip) {
  if (skip < 0) skip = 0;
  // A level passed over takes at most one address.
  std::vector<uintptr_t> pcs(buffer.size() + static_cast<size_t>(skip) + 1);
  size_t n = internal::captureReturnAddresses(pcs.data(), pcs.size(), 1, false);
  size_t first = 0;
  size_t levels = static_cast<size_t>(skip);
  while (levels > 0 && first < n) {
    size_t here = framesAt(pcs[first]).size();
    if (levels < here) break;
    levels -= here;
    ++first;
  }
  size_t written = 0;
  for (size_t i = first; i < n && written < buffer.size(); ++i) buffer[written++] = pcs[i];
  if (written > 0 && levels > 0) buffer[0] |= static_cast<uintptr_t>(levels) << kInlineSkipShift;
  return written;
}

std::vector<Frame> walkFrames(std::span<const uintptr_t> returnAddressesList) {
  std::vector<Frame> result;
  for (uintptr_t entry : returnAddressesList) {
    size_t skip = entry >> kInlineSkipShift;
    const FrameList& frames = framesAt(entry & kAddressMask);
    for (size_t i = skip; i < frames.size(); ++i) result.push_back(frames[i]);
  }
  return result;
}

// A level takes at most one address, so `levels` addresses reach it; the
// unwinder's cost is per frame, and a lookup needs only the nearest few.
static size_t addressesFor(size_t levels) { return levels < kMaxCapture ? levels : kMaxCapture; }

[[gnu::noinline]] const Frame* callerFrame(int depth) {
  if (depth < 0) return nullptr;
  uintptr_t pcs[kMaxCapture];
  size_t n = internal::captureReturnAddresses(pcs, addressesFor(static_cast<size_t>(depth) + 1), 1, false);
  auto frames = framesFrom(pcs, n, depth, 1);
  return frames.empty() ? nullptr : frames.front();
}

[[gnu::noinline]] std::vector<const Frame*> callerFrames(int depth, size_t count) {
  if (depth < 0 || count == 0) return {};
  uintptr_t pcs[kMaxCapture];
  size_t n = internal::captureReturnAddresses(pcs, addressesFor(static_cast<size_t>(depth) + count), 1, false);
  return framesFrom(pcs, n, depth, count);
}

bool isRuntimeFunction(std::string_view function) { return startsWith(function, "runtime."); }

std::string moduleFunctionName(std::string_view symbol, std::string_view file) {
  std::string sym(symbol);
  char buffer[1024];
  TextOut out{buffer, sizeof buffer};
  writeModuleName(out, sym.c_str(), file, inSourceTree(file));
  return std::string(buffer, out.size);
}

std::vector<Frame> testonly::symboliseUncached(uintptr_t returnAddress) { return symbolise(returnAddress); }

int64_t currentThreadId() { return static_cast<int64_t>(::syscall(SYS_gettid)); }

std::string allThreadsStackText() {
  std::string result;
  {
    std::vector<char> buffer(16 * 1024);
    for (;;) {
      size_t n = stackText(buffer.data(), buffer.size());
      if (n < buffer.size()) {
        result.assign(buffer.data(), n);
        break;
      }
      buffer.resize(buffer.size() * 2);
    }
  }
  static std::mutex collectorMu;
  std::lock_guard lock(collectorMu);

  const pid_t self = static_cast<pid_t>(currentThreadId());
  std::vector<pid_t> others;
  if (DIR* dir = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(dir)) {
      if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
      pid_t tid = static_cast<pid_t>(std::atoll(e->d_name));
      if (tid != self) others.push_back(tid);
    }
    ::closedir(dir);
  }

  using internal::Slot;
  Slot* all = internal::slots.load(std::memory_order_acquire);
  if (!all) {
    all = new Slot[internal::kSlots];
    internal::slots.store(all, std::memory_order_release);
  }
  const int sig = internal::stackRequestSignalNumber();
  const pid_t pid = ::getpid();

  std::vector<Slot*> asked(others.size(), nullptr);
  int next = 0;
  for (size_t t = 0; t < others.size() && sig != 0; ++t) {
    while (next < internal::kSlots && all[next].state.load() != internal::kFree) ++next;
    if (next == internal::kSlots) break;
    Slot& s = all[next++];
    s.threadId.store(others[t], std::memory_order_release);
    s.state.store(internal::kRequested, std::memory_order_release);
    if (::syscall(SYS_tgkill, pid, others[t], sig) != 0) {
      s.state.store(internal::kFree);
      continue;
    }
    asked[t] = &s;
  }

  auto allAnswered = [&] {
    for (Slot* s : asked) {
      if (s && s->state.load(std::memory_order_acquire) != internal::kDone) return false;
    }
    return true;
  };
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while (!allAnswered() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  for (size_t t = 0; t < others.size(); ++t) {
    result += '\n';
    Slot* s = asked[t];
    if (s) {
      int expected = internal::kRequested;
      if (!s->state.compare_exchange_strong(expected, internal::kFree)) {
        // Answering right now: give it a moment to finish.
        auto late = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
        while (s->state.load(std::memory_order_acquire) == internal::kWriting && std::chrono::steady_clock::now() < late) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (s->state.load(std::memory_order_acquire) == internal::kDone) {
          result.append(s->text, s->size);
          s->state.store(internal::kFree, std::memory_order_release);
          continue;
        }
        // Still writing: the slot stays taken for good.
      }
    }
    char header[64];
    TextOut out{header, sizeof header};
    internal::writeStackHeader(out, others[t]);
    result.append(header, out.size);
    result += "\t(stack not available)\n";
  }
  return result;
}

}  // namespace platform
