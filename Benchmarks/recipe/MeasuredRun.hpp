#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace talmeric::bench {

// Runs a command as a child and measures it: its exit status (128 + the signal that ended
// it), user and system CPU seconds and peak resident memory, from the kernel's accounting of
// the child (wait4). The child's PID is written to `<resultFile>.pid` as soon as it runs, so
// that a harness can signal the recorder itself; the figures go to `resultFile` as
// "status N", "userSeconds X", "systemSeconds X", "peakRSSKiB N" lines. Returns the status.
//
// The child starts with SIGINT and SIGTERM at their default actions, even where the caller
// (a non-interactive shell's background job) ignores them; this process ignores both, so that
// a Ctrl-C meant for the recorder never loses the figures.
int runMeasured(const std::filesystem::path& resultFile, const std::vector<std::string>& command);

}  // namespace talmeric::bench
