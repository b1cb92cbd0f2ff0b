#include "base/importpath/importpath.h"

#include <cstdint>
#include <limits>
#include <vector>

#include "base/demangle/demangle.h"
#include "core/utf8/utf8.h"
#include "platform/stacks.h"

namespace base::importpath {
namespace {

// How many frames the choice of a name looks at, from the counted one on.
constexpr int kFramesRead = 5;

// Unicode's decimal digits (category Nd): runs of ten, the mathematical
// digits excepted, which run on for fifty.
bool isDecimalDigit(char32_t r) {
  // Keep the ranges ascending and disjoint: the scan below stops at the first range that begins
  // above the rune. U+0041 passes 0030-0039, meets 0660 and is refused there.
  static constexpr std::pair<char32_t, char32_t> kRanges[] = {
      {0x0030, 0x0039},   {0x0660, 0x0669},   {0x06F0, 0x06F9},   {0x07C0, 0x07C9},   {0x0966, 0x096F},
      {0x09E6, 0x09EF},   {0x0A66, 0x0A6F},   {0x0AE6, 0x0AEF},   {0x0B66, 0x0B6F},   {0x0BE6, 0x0BEF},
      {0x0C66, 0x0C6F},   {0x0CE6, 0x0CEF},   {0x0D66, 0x0D6F},   {0x0DE6, 0x0DEF},   {0x0E50, 0x0E59},
      {0x0ED0, 0x0ED9},   {0x0F20, 0x0F29},   {0x1040, 0x1049},   {0x1090, 0x1099},   {0x17E0, 0x17E9},
      {0x1810, 0x1819},   {0x1946, 0x194F},   {0x19D0, 0x19D9},   {0x1A80, 0x1A89},   {0x1A90, 0x1A99},
      {0x1B50, 0x1B59},   {0x1BB0, 0x1BB9},   {0x1C40, 0x1C49},   {0x1C50, 0x1C59},   {0xA620, 0xA629},
      {0xA8D0, 0xA8D9},   {0xA900, 0xA909},   {0xA9D0, 0xA9D9},   {0xA9F0, 0xA9F9},   {0xAA50, 0xAA59},
      {0xABF0, 0xABF9},   {0xFF10, 0xFF19},   {0x104A0, 0x104A9}, {0x10D30, 0x10D39}, {0x11066, 0x1106F},
      {0x110F0, 0x110F9}, {0x11136, 0x1113F}, {0x111D0, 0x111D9}, {0x112F0, 0x112F9}, {0x11450, 0x11459},
      {0x114D0, 0x114D9}, {0x11650, 0x11659}, {0x116C0, 0x116C9}, {0x11730, 0x11739}, {0x118E0, 0x118E9},
      {0x11950, 0x11959}, {0x11C50, 0x11C59}, {0x11D50, 0x11D59}, {0x11DA0, 0x11DA9}, {0x11F50, 0x11F59},
      {0x16A60, 0x16A69}, {0x16AC0, 0x16AC9}, {0x16B50, 0x16B59}, {0x1D7CE, 0x1D7FF}, {0x1E140, 0x1E149},
      {0x1E2F0, 0x1E2F9}, {0x1E4F0, 0x1E4F9}, {0x1E950, 0x1E959}, {0x1FBF0, 0x1FBF9},
  };
  for (auto [first, last] : kRanges) {
    if (r < first) return false;
    if (r <= last) return true;
  }
  return false;
}

// The names of at most kFramesRead frames, the first `frameCount` levels
// above the public operation that called this (level 0), as far as
// chooseFrameName needs them: a first name with "/" is the choice, and the
// frames above it are not named (naming a frame in a unit not named before
// reads that unit's debug information). Never inlined, so that the count
// holds: level 0 of both walks is this function.
[[gnu::noinline]] std::vector<std::string> frameNames(int frameCount) {
  std::vector<std::string> names;
  if (frameCount < 0 || frameCount == std::numeric_limits<int>::max()) return names;
  std::vector<const platform::Frame*> frames = platform::callerFrames(frameCount + 1, 1);
  if (!frames.empty() && frames[0]->function.find('/') == std::string::npos) {
    frames = platform::callerFrames(frameCount + 1, kFramesRead);
  }
  for (const platform::Frame* f : frames) names.push_back(f->function);
  return names;
}

}  // namespace

std::string chooseFrameName(const std::vector<std::string>& names) {
  if (names.empty()) return "???";
  // A name without "/" gives way to the first encoded name above it.
  if (names[0].find('/') == std::string::npos) {
    // Starts at 1, so a first name that is itself encoded also yields to a later encoded one.
    for (std::size_t i = 1; i < names.size(); ++i) {
      if (isEncodedPath(names[i])) return names[i];
    }
  }
  return names[0];
}

bool isInitFunction(std::string_view name, std::size_t position) {
  std::string_view rest = name.substr(position + std::string_view(".init").size());
  if (rest.empty() || rest == ".ializers") return true;
  auto first = core::utf8::decodeRune(rest);
  if (first.rune != U'.' && first.rune != U'\u00B7') return false;
  // With nothing after the separator the loop does not run, so "a/b.init." counts as a start-up
  // function.
  for (rest.remove_prefix(first.size); !rest.empty();) {
    auto next = core::utf8::decodeRune(rest);
    if (!isDecimalDigit(next.rune)) return false;
    rest.remove_prefix(next.size);
  }
  return true;
}

bool isEncodedPath(std::string_view name) {
  return demangle::HasMangledPackagePath(name) || name.ends_with("..import") || name == kEncodedMainInit;
}

std::string encodedImportPath(std::string_view name) {
  if (name == kEncodedMainInit) return "main";
  std::string decoded = demangle::DemanglePackagePath(name);
  // Cuts at the first dot, where plain names are cut at the last, so an encoded method name loses
  // its class.
  std::size_t dot = decoded.find('.');
  return dot == std::string::npos ? decoded : decoded.substr(0, dot);
}

std::string importPathOf(std::string_view name) {
  if (isEncodedPath(name)) return encodedImportPath(name);
  // Must come before the cut at the last dot, which would turn "a/b.init.3" into "a/b.init"
  // instead of "a/b". Where other text follows ".init", as in "a/b.init.func1", that cut applies
  // after all.
  if (std::size_t init = name.rfind(".init"); init != std::string_view::npos && isInitFunction(name, init)) {
    return std::string(name.substr(0, init));
  }
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return "???";
  return std::string(name.substr(0, dot));
}

std::string functionNameOf(std::string_view name) {
  std::string full;
  if (isEncodedPath(name)) {
    full = name == kEncodedMainInit ? "main" : demangle::DemanglePackagePath(name);
  } else {
    full = name;
  }
  std::string folded;
  folded.reserve(full.size());
  for (std::size_t i = 0; i < full.size(); ++i) {
    folded += full[i];
    // Skips the second dot of a pair, so dots fold two at a time: "a/b...c" becomes "a/b..c".
    if (full[i] == '.' && i + 1 < full.size() && full[i + 1] == '.') ++i;
  }
  return folded;
}

// frameNames has to be called directly from the public operation; a function in between would
// shift every count by one.
std::string ImportPath(int frameCount) { return importPathOf(chooseFrameName(frameNames(frameCount))); }

std::string FunctionName(int frameCount) { return functionNameOf(chooseFrameName(frameNames(frameCount))); }

}  // namespace base::importpath
