#include "base/flag/flag.h"

#include <utility>

#include "base/flag/process_state.h"
#include "base/importpath/importpath.h"
#include "platform/exit.h"

// The declaration operations, in a unit of their own: naming a declarer
// from the stack reads the debug information of every unit on it, this
// one's included, at every start, and the rest of the registry would more
// than double what is read.
namespace base::flag {
namespace {

using internal::state;

constexpr std::string_view kUndefokUsage =
    "comma-separated list of flag names that it is OK to specify on the command line even if the program does "
    "not define a flag with that name.  IMPORTANT: flags in this list that have arguments MUST use the "
    "flag=value format";

// Made for the whole process: the flags refer to it.
template <class T, class... Args>
T& keep(Args&&... args) {
  T* p = new T(std::forward<Args>(args)...);
  state().kept.push_back(p);
  return *p;
}

}  // namespace

void FlagSet::declareFlag(Value* value, std::string_view name, std::string_view usage) {
  Flag flag;
  flag.Name = name;
  flag.Usage = usage;
  flag.value = value;
  // Frame 1 is this function, 2 the public declaration operation, 3 the
  // module that declares.
  flag.ImportPath = importpath::ImportPath(3);
  flag.Important = matchesMainModule(flag.ImportPath);
  flag.DefValue = value->String();
  flag.metadata.registeringFunction = importpath::FunctionName(3);
  install(std::move(flag));
}

void Init(std::string_view programPath) {
  internal::compileMainModulePattern();
  state().set = NewFlagSet(std::string(programPath), 1);
  StringList("undefok", {}, kUndefokUsage);
}

FlagSet& processFlagSet() {
  if (!state().set) platform::stop("flag: the process flag set is used before its start-up");
  return *state().set;
}

bool& Bool(std::string_view name, bool value, std::string_view usage) {
  bool& variable = keep<bool>(value);
  processFlagSet().declareFlag(&keep<boolValue>(&variable), name, usage);
  return variable;
}

void BoolVar(bool& variable, std::string_view name, bool value, std::string_view usage) {
  variable = value;
  processFlagSet().declareFlag(&keep<boolValue>(&variable), name, usage);
}

int64_t& Int(std::string_view name, int64_t value, std::string_view usage) {
  int64_t& variable = keep<int64_t>(value);
  processFlagSet().declareFlag(&keep<intValue>(&variable), name, usage);
  return variable;
}

std::string& String(std::string_view name, std::string_view value, std::string_view usage) {
  std::string& variable = keep<std::string>(value);
  processFlagSet().declareFlag(&keep<stringValue>(&variable), name, usage);
  return variable;
}

std::vector<std::string>& StringList(std::string_view name, std::vector<std::string> value,
                                     std::string_view usage) {
  auto& variable = keep<std::vector<std::string>>(std::move(value));
  processFlagSet().declareFlag(&keep<stringListValue>(&variable), name, usage);
  return variable;
}

void Var(Value& value, std::string_view name, std::string_view usage) {
  processFlagSet().declareFlag(&value, name, usage);
}

}  // namespace base::flag
