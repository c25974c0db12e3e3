#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <variant>

#include "TalmericPlatform/TypedError.hpp"

namespace talmeric {

// One automatic recorder per user session: two would record every meeting twice, or fight
// over it. The lock is an advisory lock (flock) on a file of the user's runtime directory,
// which the kernel releases when its process ends however it ends, so that a crash never
// leaves a stale lock; the file names the process that holds it.
class SingleInstanceLock {
  public:
    // Another process holds the lock. The text says so and names it when it can:
    // "already running in this session (process 1234); that one records the meetings".
    struct AlreadyHeldCases {
        struct Held {
            std::optional<pid_t> holder;  // absent when the file does not name it
            bool operator==(const Held&) const = default;
        };
        using Case = std::variant<Held>;
    };
    class AlreadyHeld : public TypedError<AlreadyHeld, AlreadyHeldCases> {
      public:
        explicit AlreadyHeld(std::optional<pid_t> holder);
        std::optional<pid_t> holder() const noexcept { return as<Held>()->holder; }
    };

    // "$XDG_RUNTIME_DIR/talmeric-autorecord.lock"; without a runtime directory (a session
    // that has none) the same name in the per-user log folder, made private if missing.
    static std::filesystem::path defaultPath();

    // Takes the lock at `path`, making the file (mode 0600) when there is none. Throws
    // AlreadyHeld when another process holds it, std::system_error when the file cannot be
    // made or locked.
    explicit SingleInstanceLock(const std::filesystem::path& path);
    // Gives the lock up.
    ~SingleInstanceLock();
    SingleInstanceLock(const SingleInstanceLock&) = delete;
    SingleInstanceLock& operator=(const SingleInstanceLock&) = delete;

  private:
    int descriptor_ = -1;
};

}  // namespace talmeric
