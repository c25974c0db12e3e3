#include "TalmericPlatform/RealTimeScheduling.hpp"

#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#if TALMERIC_HAVE_SYSTEMD
#include <systemd/sd-bus.h>
#endif

namespace talmeric {

namespace {

// RealtimeKit refuses processes that could keep a processor for longer than its limit.
constexpr rlim_t realtimeTimeLimitMicroseconds = 200'000;

bool setRoundRobin(int priority, std::string& refusal) {
    sched_param parameter{};
    parameter.sched_priority = priority;
    // Pid 0 is the calling thread; children of this thread do not inherit the policy.
    if (sched_setscheduler(0, SCHED_RR | SCHED_RESET_ON_FORK, &parameter) == 0) return true;
    refusal = std::string("the kernel: ") + std::strerror(errno);
    return false;
}

#if TALMERIC_HAVE_SYSTEMD
bool askRealtimeKit(int priority, std::string& refusal) {
    rlimit limit{realtimeTimeLimitMicroseconds, realtimeTimeLimitMicroseconds};
    rlimit current{};
    if (getrlimit(RLIMIT_RTTIME, &current) == 0 && current.rlim_max != RLIM_INFINITY &&
        current.rlim_max < limit.rlim_max) {
        limit = current;
    }
    if (setrlimit(RLIMIT_RTTIME, &limit) != 0) {
        refusal += std::string("; RLIMIT_RTTIME: ") + std::strerror(errno);
        return false;
    }
    sd_bus* bus = nullptr;
    if (const int error = sd_bus_open_system(&bus); error < 0) {
        refusal += std::string("; the system bus: ") + std::strerror(-error);
        return false;
    }
    sd_bus_error reply = SD_BUS_ERROR_NULL;
    const int result = sd_bus_call_method(
        bus, "org.freedesktop.RealtimeKit1", "/org/freedesktop/RealtimeKit1",
        "org.freedesktop.RealtimeKit1", "MakeThreadRealtime", &reply, nullptr, "tu",
        static_cast<std::uint64_t>(syscall(SYS_gettid)), static_cast<std::uint32_t>(priority));
    if (result < 0) {
        refusal += std::string("; RealtimeKit: ") +
                   (reply.message ? reply.message : std::strerror(-result));
    }
    sd_bus_error_free(&reply);
    sd_bus_unref(bus);
    return result >= 0;
}
#else
bool askRealtimeKit(int, std::string& refusal) {
    refusal += "; RealtimeKit: built without sd-bus";
    return false;
}
#endif

}  // namespace

RealTimeScheduling requestRealTimeScheduling(int priority) {
    RealTimeScheduling result;
    if (setRoundRobin(priority, result.refusal)) {
        result.granted = true;
        result.grantedBy = "kernel";
    } else if (askRealtimeKit(priority, result.refusal)) {
        result.granted = true;
        result.grantedBy = "RealtimeKit";
    }
    if (result.granted) result.refusal.clear();
    return result;
}

}  // namespace talmeric
