// The signals a simulator program answers, the same in each of its modes:
// SIGINT and SIGTERM end its loop, SIGUSR1 has it read its control file
// again, SIGUSR2 (where taken) toggles its silence. The handler only sets
// flags; the program's loop takes them.
#pragma once

namespace simdev {

// Installs the handler for SIGINT, SIGTERM, SIGUSR1 and, with
// toggleSilence, SIGUSR2; SIGPIPE is ignored (a peer gone is a failed
// write, not the end of the program).
void watchSignals(bool toggleSilence = false);

bool stopRequested();
// True once for each SIGUSR1 (SIGUSR2) since the last call.
bool takeControlRequest();
bool takeSilenceToggle();

} // namespace simdev
