// The control's events delivered for a while: the one way the script
// runner and the one-shot commands wait.
#pragma once

namespace cli {

// Delivers what is pending, then for ms more milliseconds sleeps until an
// event comes or the time is up, ending early once interrupted is set.
// Returns false when interrupted.
bool pumpEvents(int ms, const bool& interrupted);

} // namespace cli
