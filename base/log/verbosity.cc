#include "base/log/verbosity.h"

#include <limits>

#include "base/log/parse.h"
#include "core/format/format.h"

namespace base::log {
namespace {

Level clampLevel(int64_t n) {
  if (n > std::numeric_limits<Level>::max()) return std::numeric_limits<Level>::max();
  if (n < std::numeric_limits<Level>::min()) return std::numeric_limits<Level>::min();
  return static_cast<Level>(n);
}

const core::Error& vmoduleSyntaxError() {
  static const core::Error e = core::Error::New("syntax error: expect comma-separated list of filename=N");
  return e;
}

}  // namespace

core::Error LevelValue::Set(std::string_view text) {
  auto n = parseDecimal(text);
  if (!n.ok()) return n.error();
  const Level level = clampLevel(*n);
  if (owner_ == nullptr) {
    level_.store(level, std::memory_order_relaxed);
    return core::Error();
  }
  // The fresh cache first: a site that looks up meanwhile computes with the
  // old level into the new cache at worst once, never keeps it.
  std::lock_guard lock(owner_->mu_);
  owner_->installCache();
  level_.store(level, std::memory_order_release);
  return core::Error();
}

std::string LevelValue::String() const { return std::to_string(get()); }

bool modulePat::match(std::string_view path, std::string_view base) const {
  const std::string_view subject = full ? path : base;
  if (literal) return pattern == subject;
  return filepathMatchSimple(pattern, subject);
}

verboseFlags::verboseFlags() { installCache(); }

void verboseFlags::installCache() {
  std::unordered_map<SiteKey, Level, SiteHash> fresh;
  std::unique_lock write(cacheMu_);
  moduleLevelCache_.swap(fresh);
}

bool verboseFlags::enabled(int depth, Level level) {
  if (moduleLength_.load(std::memory_order_acquire) == 0) return v_.level_.load(std::memory_order_acquire) >= level;
  // Level 0 here is enabled itself.
  const platform::Frame* site = platform::callerFrame(depth + 1);
  if (site == nullptr) return false;
  return levelForPC(SiteKey{site->pc, site->inlineIndex}, site->file) >= level;
}

Level verboseFlags::levelForPC(SiteKey site, std::string_view file) {
  {
    std::shared_lock read(cacheMu_);
    if (auto it = moduleLevelCache_.find(site); it != moduleLevelCache_.end()) return it->second;
  }
  std::lock_guard lock(mu_);
  Level level = v_.level_.load(std::memory_order_relaxed);
  const std::string path = sitePath(file);
  const size_t slash = path.rfind('/');
  const std::string_view base = slash == std::string::npos ? std::string_view(path) : std::string_view(path).substr(slash + 1);
  for (const modulePat& p : module_) {
    if (p.match(path, base)) {
      level = p.level;
      break;
    }
  }
  // Into the cache as it is now: a change since the lookup above emptied
  // it, and this answer belongs to the settings (held under mu_) that made it.
  std::unique_lock write(cacheMu_);
  moduleLevelCache_[site] = level;
  return level;
}

core::Error verboseFlags::setPatterns(std::string_view text) {
  std::vector<modulePat> patterns;
  for (std::string_view item : splitAll(text, ',')) {
    if (item.empty()) continue;
    const std::vector<std::string_view> parts = splitAll(item, '=');
    if (parts.size() != 2 || parts[0].empty() || parts[1].empty()) return vmoduleSyntaxError();
    auto n = parseDecimal(parts[1]);
    if (!n.ok()) return vmoduleSyntaxError();
    modulePat p;
    p.pattern = std::string(parts[0]);
    p.literal = p.pattern.find_first_of("\\*?[]") == std::string::npos;
    p.full = p.pattern.find('/') != std::string::npos;
    p.level = clampLevel(*n);
    patterns.push_back(std::move(p));
  }
  std::lock_guard lock(mu_);
  module_ = std::move(patterns);
  moduleLength_.store(static_cast<int32_t>(module_.size()), std::memory_order_release);
  installCache();
  return core::Error();
}

std::string verboseFlags::patternsString() const {
  std::lock_guard lock(mu_);
  std::string out;
  for (const modulePat& p : module_) {
    if (!out.empty()) out.push_back(',');
    out += core::format("%s=%d", p.pattern, p.level);
  }
  return out;
}

core::Error vModuleFlag::Set(std::string_view text) {
  if (settings_ == nullptr) return vmoduleSyntaxError();
  return settings_->setPatterns(text);
}

std::string vModuleFlag::String() const { return settings_ == nullptr ? std::string() : settings_->patternsString(); }

verboseFlags& verbosity() {
  static verboseFlags* settings = new verboseFlags();  // lives for the process; never destroyed under a logger
  return *settings;
}

bool filepathMatchSimple(std::string_view pattern, std::string_view name) {
  // Backtracking to the last "*" only: with no classes, a later star always
  // covers whatever an earlier one could have, so this decides the same as
  // trying every split, in time linear in the product of the lengths.
  size_t p = 0;
  size_t n = 0;
  size_t starP = std::string_view::npos;
  size_t starN = 0;
  while (n < name.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      starP = ++p;
      starN = n;
    } else if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == name[n])) {
      ++p;
      ++n;
    } else if (starP != std::string_view::npos) {
      p = starP;
      n = ++starN;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

std::string sitePath(std::string_view file) {
  std::string path = "varkel3/";
  if (file.ends_with(".cc")) {
    file.remove_suffix(3);
  } else if (file.ends_with(".h")) {
    file.remove_suffix(2);
  }
  path.append(file);
  return path;
}

}  // namespace base::log
