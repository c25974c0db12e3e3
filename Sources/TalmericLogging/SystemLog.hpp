#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace talmeric {

// A handle on the platform's system log for one subsystem and category: the systemd
// journal where it is reachable, else syslog(3), else nothing. Copyable; any thread may use
// it at the same time. Tests build one from their own function objects to see what a
// `Logger` sends.
struct SystemLog {
    // How urgently a message is filed: default (journal priority notice), info, error.
    enum class Type { default_, info, error };

    // Whether a message of `type` would be kept; a caller may skip building it otherwise.
    std::function<bool(Type type)> isEnabled;
    // Files one message, which the log never redacts. Never fails.
    std::function<void(Type type, std::string_view message)> write;

    // The process's system log under `subsystem` and `category`. Which sink serves is decided
    // once per process, at first use; the environment variable TALMERIC_SYSTEM_LOG=off
    // leaves every handle silent.
    static SystemLog live(std::string subsystem, std::string category);
};

}  // namespace talmeric
