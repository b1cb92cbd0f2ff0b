// The levelled logger's verbosity: a process-wide level (flag "v") and
// per-source-file patterns (flag "vmodule"), and the test `enabled` that
// tells a call site whether a message of a given level is written. A site's
// level is the global one unless a pattern matches the site's file; then the
// first matching pattern's level counts. Answers are cached per call site.
#pragma once

#include <any>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/flag/flag.h"
#include "platform/stacks.h"

namespace base::log {

// A verbosity level. Texts beyond the 32-bit range are clamped to its
// nearest end (a level of 2^31 must not wrap negative and silence level 0).
using Level = int32_t;

class verboseFlags;

// The flag value of a level. The process-wide one belongs to the verbosity
// settings, and setting it starts a fresh per-site cache.
class LevelValue final : public flag::Value {
 public:
  explicit LevelValue(verboseFlags* owner = nullptr) : owner_(owner) {}
  std::any Get() const override { return get(); }
  // A signed decimal integer within 64 bits; the level unchanged otherwise.
  core::Error Set(std::string_view text) override;
  std::string String() const override;
  Level get() const { return level_.load(std::memory_order_relaxed); }

 private:
  friend class verboseFlags;
  verboseFlags* owner_;
  std::atomic<Level> level_{0};
};

// One "pattern=N" item of vmodule.
struct modulePat {
  std::string pattern;
  bool literal = false;  // none of \*?[] in it: compared by equality
  bool full = false;     // holds "/": matched against the whole path
  Level level = 0;
  // Whether the pattern matches a site with this path and base name.
  bool match(std::string_view path, std::string_view base) const;
};

// A call site as the frame walk identifies it: inlined calls share an
// address, so the inline position tells them apart.
struct SiteKey {
  uintptr_t pc = 0;
  int inlineIndex = 0;
  bool operator==(const SiteKey&) const = default;
};

class verboseFlags {
 public:
  verboseFlags();

  // Whether a message of `level` is written from the call site `depth`
  // frames above the caller of enabled (0: that caller itself), counting
  // inlined calls as frames. With no patterns it costs two atomic loads and
  // looks at no stack; false when patterns exist and the stack has no such
  // frame. Any thread.
  bool enabled(int depth, Level level);

  // The level of one site: from the cache, or computed under the lock from
  // the level and the patterns and stored. `file` is the source path as the
  // build recorded it.
  Level levelForPC(SiteKey site, std::string_view file);

  // Starts a fresh empty per-site cache.
  void installCache();

  LevelValue& level() { return v_; }

  // vmodule's Set and String, for its flag value.
  core::Error setPatterns(std::string_view text);
  std::string patternsString() const;

 private:
  friend class LevelValue;
  struct SiteHash {
    size_t operator()(const SiteKey& k) const { return std::hash<uintptr_t>()(k.pc) ^ (k.inlineIndex * 0x9e3779b9u); }
  };

  // The per-site cache has a lock of its own, so that a lookup never waits
  // for a change of the settings; every change starts it afresh.
  mutable std::shared_mutex cacheMu_;
  std::unordered_map<SiteKey, Level, SiteHash> moduleLevelCache_;
  mutable std::mutex mu_;
  LevelValue v_{this};
  std::vector<modulePat> module_;
  std::atomic<int32_t> moduleLength_{0};
};

// The flag value of vmodule: "pattern=N" items joined by ",".
class vModuleFlag final : public flag::Value {
 public:
  explicit vModuleFlag(verboseFlags* settings) : settings_(settings) {}
  std::any Get() const override { return std::any(); }
  // Replaces every pattern, or fails with "syntax error: expect
  // comma-separated list of filename=N" and changes nothing.
  core::Error Set(std::string_view text) override;
  std::string String() const override;

 private:
  verboseFlags* settings_;
};

// The process-wide verbosity settings.
verboseFlags& verbosity();

// "*" any run of bytes ("/" too), "?" one byte, anything else itself; no
// classes, no escapes.
bool filepathMatchSimple(std::string_view pattern, std::string_view name);

// "varkel3/" and the source path, with ".cc" or ".h" taken off the end.
std::string sitePath(std::string_view file);

}  // namespace base::log
