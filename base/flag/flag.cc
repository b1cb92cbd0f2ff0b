/*
 * Registers flags by name and turns their texts into typed values. A declaration hands a finished
 * Flag to install, which adds it to the set's map, replaces an earlier one, or stops the program.
 * The Set methods parse text and write through a pointer to a variable they do not own. The
 * pattern must be compiled before matchesMainModule runs, since a default-constructed regex
 * matches nothing.
 */
#include "base/flag/flag.h"

#include <regex>
#include <utility>

#include "base/flag/process_state.h"
#include "core/format/format.h"
#include "platform/console.h"
#include "platform/exit.h"

namespace base::flag {
namespace {

std::regex& mainModulePattern() {
  static std::regex pattern;
  return pattern;
}

// 99 is above every base that parseInt uses, so its one test against the base rejects foreign
// characters and digits that are too large, such as "8" in octal.
int digitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return 99;
}

}  // namespace

namespace internal {

// Each redefinable pair is a flag name and the import path that may declare it again; the set
// stays null until Init assigns it.
ProcessState& state() {
  // Never destroyed: the flags are read for the whole process, its exit
  // included.
  static ProcessState* s = new ProcessState{nullptr, {{"v", "main"}, {"version", "main"}}, {}};
  return *s;
}

void compileMainModulePattern() { mainModulePattern() = std::regex(R"(^main(\..+)?$)"); }

}  // namespace internal

bool matchesMainModule(std::string_view importPath) {
  return std::regex_match(importPath.begin(), importPath.end(), mainModulePattern());
}

core::Result<bool> parseBool(std::string_view text) {
  for (std::string_view yes : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (text == yes) return true;
  }
  for (std::string_view no : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (text == no) return false;
  }
  return core::errorf("parsing %q: invalid syntax", text);
}

// For example, "-0x1_F" sets negative and base 16, then n goes 1, 1 * 16 + 15 = 31, giving -31.
ParsedInt parseInt(std::string_view text) {
  const ParsedInt bad{0, core::errorf("parsing %q: invalid syntax", text)};
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  unsigned base = 10;
  bool prefixed = false;
  // A lone "0" is too short for this branch and reads as a decimal digit.
  if (s.size() >= 2 && s[0] == '0') {
    prefixed = true;
    switch (s[1]) {
      case 'x': case 'X': base = 16; s.remove_prefix(2); break;
      case 'o': case 'O': base = 8; s.remove_prefix(2); break;
      case 'b': case 'B': base = 2; s.remove_prefix(2); break;
      default: base = 8; s.remove_prefix(1); break;  // a leading 0 before more digits
    }
  }
  // A "_" may follow a digit or the prefix, and must be followed by a digit.
  bool afterDigit = prefixed, afterUnderscore = false, anyDigit = false, overflow = false;
  uint64_t n = 0;
  for (char c : s) {
    if (c == '_') {
      if (!afterDigit) return bad;
      afterDigit = false;
      afterUnderscore = true;
      continue;
    }
    auto d = static_cast<unsigned>(digitValue(c));
    if (d >= base) return bad;
    afterDigit = true;
    afterUnderscore = false;
    anyDigit = true;
    // Tested before multiplying, so n never wraps. The loop goes on after an overflow because a
    // later bad character must still give the syntax error with value 0, not a limit.
    if (n > (UINT64_MAX - d) / base) overflow = true;
    if (!overflow) n = n * base + d;
  }
  // Refuses "", "+" and "0x", which have no digit, and "1_", which ends in an underscore.
  if (!anyDigit || afterUnderscore) return bad;
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  if (overflow || n > limit) {
    return ParsedInt{negative ? INT64_MIN : INT64_MAX, core::errorf("parsing %q: value out of range", text)};
  }
  // Two's complement turns 2^63 into INT64_MIN without a signed overflow.
  return ParsedInt{negative ? static_cast<int64_t>(~n + 1) : static_cast<int64_t>(n), core::Error()};
}

core::Error boolValue::Set(std::string_view text) {
  auto parsed = parseBool(text);
  *p_ = parsed.ok() && *parsed;
  return parsed.error();
}

core::Error intValue::Set(std::string_view text) {
  ParsedInt parsed = parseInt(text);
  *p_ = parsed.value;
  return parsed.error;
}

core::Error stringValue::Set(std::string_view text) {
  p_->assign(text);
  return core::Error();
}

core::Error stringListValue::Set(std::string_view text) {
  std::vector<std::string> items;
  for (std::size_t start = 0;;) {
    std::size_t comma = text.find(',', start);
    // Without a further comma the count is still at least what remains, so substr takes the rest:
    // "a,,b" gives "a", "" and "b".
    items.emplace_back(text.substr(start, comma - start));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  *p_ = std::move(items);
  return core::Error();
}

// An empty list and a list of one empty item both give "".
std::string stringListValue::String() const {
  std::string out;
  for (std::size_t i = 0; i < p_->size(); ++i) {
    if (i > 0) out += ',';
    out += (*p_)[i];
  }
  return out;
}

FlagSet::FlagSet(std::string name, ErrorHandling errorHandling)
    : name_(std::move(name)), errorHandling_(errorHandling) {}

std::unique_ptr<FlagSet> NewFlagSet(std::string name, ErrorHandling errorHandling) {
  return std::make_unique<FlagSet>(std::move(name), errorHandling);
}

void FlagSet::install(Flag flag) {
  if (auto earlier = formal_.find(flag.Name); earlier != formal_.end()) {
    // The exception holds for the process set alone; in another set every repeated name is
    // refused.
    const bool allowed = this == internal::state().set.get() && internal::state().redefinable.contains({flag.Name, flag.ImportPath});
    if (!allowed) {
      std::string message = core::format("%s flag redefined: %s first defined at: %q redefined at: %q", name_,
                                         flag.Name, earlier->second.ImportPath, flag.ImportPath);
      if (output_) {
        output_(message);
      } else {
        (void)platform::writeStandardError(message + "\n");
      }
      platform::stop(message);
    }
  }
  // The key is copied first because the same call moves the flag, its Name included, into the map.
  std::string name = flag.Name;
  formal_.insert_or_assign(std::move(name), std::move(flag));
}

}  // namespace base::flag
