// The start-up banner and the version flag's output: logged by a start-up
// hook that only the maker's start-up step would run.
#pragma once

namespace base::log {

// Declares silent_init (false) and registers the banner's start-up hook.
// Start-up thread only, once, after the settings' step.
void initBanner();

}  // namespace base::log
