/*
 * Offers fixed Chromium locations under /usr, then two bare program names for a search-path
 * lookup.
 */
#include "platform/browser_paths.h"

namespace platform {

std::vector<std::string> halvexCandidatePaths() {
  return {"/usr/lib/chromium/chromium", "/usr/bin/chromium", "/usr/bin/chromium-browser"};
}

std::vector<std::string> halvexSearchNames() { return {"chromium", "chromium-browser"}; }

}  // namespace platform
