// The process flag set: the one registry of every flag that a module of the
// program declares, with its name, usage text, value, the text of its
// default and who declared it. Modules declare their flags while they start,
// on the start-up thread; nothing in the program parses a command line into
// the set, so every flag keeps the default its declarer stored.
//
// A name may be declared only once. The exceptions are "v" and "version"
// declared again from the main module ("main"), which replace the earlier
// flag; any other second declaration stops the program with "%s flag
// redefined: %s first defined at: %q redefined at: %q" (set name, flag
// name, the two declarers' import paths) and status 2.
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error/error.h"

namespace base::flag {

// The value of a flag. The registry calls only String, once, at
// declaration; the declarer may call Set directly.
class Value {
 public:
  virtual ~Value() = default;
  // The current value in its natural type (bool, int64_t, std::string,
  // std::vector<std::string>, or the kind's own).
  virtual std::any Get() const = 0;
  // Parses `text` into the value; the empty error on success.
  virtual core::Error Set(std::string_view text) = 0;
  // The value's text form.
  virtual std::string String() const = 0;
};

struct Metadata {
  std::string registeringFunction;  // full name of the declaring function
};

// One declared flag. The set owns it; the value object lives for the whole
// process.
struct Flag {
  std::string Name;
  std::string Usage;
  Value* value = nullptr;
  std::string DefValue;    // value->String() taken at declaration
  std::string ImportPath;  // import path of the declaring module
  bool Hidden = false;
  bool Important = false;  // ImportPath matches "^main(\..+)?$"
  Metadata metadata;
};

using ErrorHandling = int64_t;

// A named set of flags. Only the process flag set exists in the program.
// Declarations come from one thread; the set takes no lock.
class FlagSet {
 public:
  FlagSet(std::string name, ErrorHandling errorHandling);
  const std::string& name() const { return name_; }
  ErrorHandling errorHandling() const { return errorHandling_; }
  // Every declared flag by name.
  const std::map<std::string, Flag>& formal() const { return formal_; }
  // Where the set writes its messages (each a line without its newline);
  // standard error while none is given.
  void setOutput(std::function<void(std::string_view line)> output) { output_ = std::move(output); }
  // Builds the Flag for `value` (declarer = three levels above the
  // ImportPath lookup made here) and installs it, or stops the program.
  // Public declaration operations call it directly, with no function in
  // between, so that the declarer is their caller.
  void declareFlag(Value* value, std::string_view name, std::string_view usage);

 private:
  void install(Flag flag);
  std::string name_;
  ErrorHandling errorHandling_;
  std::map<std::string, Flag> formal_;
  std::function<void(std::string_view)> output_;
};

// A new set named `name`; nothing declared.
std::unique_ptr<FlagSet> NewFlagSet(std::string name, ErrorHandling errorHandling);

// The module's start-up step: compiles the main-module pattern, makes the
// process flag set named `programPath` (the program's path as the command
// line gives it; the executable's own path when there is none) and declares
// "undefok". Called once by the start-up function.
void Init(std::string_view programPath);

// The process flag set; valid after Init.
FlagSet& processFlagSet();

// Whether an import path is the main module's, "^main(\..+)?$": "main"
// itself or a name inside it ("main.T" for a method's receiver). Valid
// after Init.
bool matchesMainModule(std::string_view importPath);

// Public declaration operations: each stores the default, then declares.
// The returned references live for the whole process.
bool& Bool(std::string_view name, bool value, std::string_view usage);
void BoolVar(bool& variable, std::string_view name, bool value, std::string_view usage);
int64_t& Int(std::string_view name, int64_t value, std::string_view usage);
std::string& String(std::string_view name, std::string_view value, std::string_view usage);
std::vector<std::string>& StringList(std::string_view name, std::vector<std::string> value, std::string_view usage);
// Declares the caller's own value object, which must live for the process.
void Var(Value& value, std::string_view name, std::string_view usage);

// The boolean words that every boolean text in the program accepts: 1, t,
// T, TRUE, true, True and 0, f, F, FALSE, false, False, nothing trimmed.
// Fails on any other text (naming it).
core::Result<bool> parseBool(std::string_view text);

// A signed 64-bit integer: optional sign; "0x"/"0X", "0o"/"0O", "0b"/"0B",
// or a leading "0" before more digits (octal); single "_" between digits or
// after the prefix. `value` is what a flag keeps even when `error` is set:
// 0 for bad syntax, the nearest limit for a number out of range.
struct ParsedInt {
  int64_t value = 0;
  core::Error error;
};
ParsedInt parseInt(std::string_view text);

// The four kinds of flag value. Each works on a variable that it does not
// own (the declaration operations keep those for the whole process).
class boolValue final : public Value {
 public:
  explicit boolValue(bool* p) : p_(p) {}
  std::any Get() const override { return *p_; }
  // A failed parse leaves false.
  core::Error Set(std::string_view text) override;
  std::string String() const override { return *p_ ? "true" : "false"; }
  std::string TypeDescription() const { return "bool"; }
  bool IsBoolFlag() const { return true; }

 private:
  bool* p_;
};

class intValue final : public Value {
 public:
  explicit intValue(int64_t* p) : p_(p) {}
  std::any Get() const override { return *p_; }
  // Keeps parseInt's value, also when it fails.
  core::Error Set(std::string_view text) override;
  std::string String() const override { return std::to_string(*p_); }
  std::string TypeDescription() const { return "int"; }

 private:
  int64_t* p_;
};

class stringValue final : public Value {
 public:
  explicit stringValue(std::string* p) : p_(p) {}
  std::any Get() const override { return *p_; }
  core::Error Set(std::string_view text) override;
  std::string String() const override { return *p_; }
  std::string TypeDescription() const { return "string"; }

 private:
  std::string* p_;
};

// Set splits at every "," (nothing trimmed; "" gives one empty item) and
// replaces the whole list; String joins with ",".
class stringListValue final : public Value {
 public:
  explicit stringListValue(std::vector<std::string>* p) : p_(p) {}
  std::any Get() const override { return *p_; }
  core::Error Set(std::string_view text) override;
  std::string String() const override;
  std::string TypeDescription() const { return "comma delimited string"; }

 private:
  std::vector<std::string>* p_;
};

}  // namespace base::flag
