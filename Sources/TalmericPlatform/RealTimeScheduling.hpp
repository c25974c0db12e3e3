#pragma once

#include <string>

namespace talmeric {

// Real-time scheduling for the calling thread, as desktop audio clients take it: a busy
// machine then still runs the thread that reads the sound server's posts and timing reports
// the moment they arrive, and the capture times it reads stay true. SCHED_RR with
// SCHED_RESET_ON_FORK, asked of the kernel first (root, or an RLIMIT_RTPRIO that allows it),
// then of RealtimeKit on the system bus, the way a desktop grants it to its users' audio
// clients; for RealtimeKit the process's RLIMIT_RTTIME is set to 200 ms first, as it requires.
// Where neither grants it the thread keeps its scheduling: the recording then leans on its
// buffers alone.
struct RealTimeScheduling {
    bool granted = false;
    std::string grantedBy;  // "kernel" or "RealtimeKit"; empty when refused
    std::string refusal;    // why not, in the words of the kernel and the bus; empty when granted
};

// `priority`: the SCHED_RR priority, below the sound server's own threads.
RealTimeScheduling requestRealTimeScheduling(int priority);

}  // namespace talmeric
