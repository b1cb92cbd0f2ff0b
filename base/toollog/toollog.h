// Tool logging set-up that some platforms need before the first log line.
#pragma once

namespace base::toollog {

// A start-up hook (registered by base/varkel); on this platform there is
// nothing to set up, so it does nothing.
void Init();

}  // namespace base::toollog
