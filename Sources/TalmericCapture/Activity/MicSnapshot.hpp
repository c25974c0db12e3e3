#pragma once

#include <optional>
#include <set>
#include <string>

namespace talmeric {

// Which known applications use the microphone now: the recognised bundle-identifier roots,
// or `unknown` when the processes could not be read. Two snapshots are equal when both are
// unknown or both are known with the same roots.
class MicSnapshot {
  public:
    static MicSnapshot known(std::set<std::string> applications) {
        return MicSnapshot(std::move(applications));
    }
    static MicSnapshot unknown() { return MicSnapshot(std::nullopt); }

    bool isKnown() const noexcept { return applications_.has_value(); }
    // The roots, or null when unknown.
    const std::set<std::string>* applicationsIfKnown() const noexcept {
        return applications_ ? &*applications_ : nullptr;
    }

    bool operator==(const MicSnapshot&) const = default;

  private:
    explicit MicSnapshot(std::optional<std::set<std::string>> applications)
        : applications_(std::move(applications)) {}

    std::optional<std::set<std::string>> applications_;
};

}  // namespace talmeric
