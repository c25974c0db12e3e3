#pragma once

#include <set>
#include <string>
#include <variant>

#include "TalmericCapture/Activity/MicSnapshot.hpp"
#include "TalmericCapture/Vocabulary/MicActiveProcess.hpp"

namespace talmeric {

// One reading of microphone activity: the known applications and every process running
// input (this process included), or the reason the processes could not be read. Equal when
// the case and the members are.
struct MicActivityObservation {
    struct Known {
        std::set<std::string> applications;  // recognised bundle-identifier roots
        std::set<MicActiveProcess> activeProcesses;
        bool operator==(const Known&) const = default;
    };
    struct Unknown {
        std::string error;  // the read error's description
        bool operator==(const Unknown&) const = default;
    };

    std::variant<Known, Unknown> value;

    static MicActivityObservation known(std::set<std::string> applications,
                                        std::set<MicActiveProcess> activeProcesses) {
        return {Known{std::move(applications), std::move(activeProcesses)}};
    }
    static MicActivityObservation unknown(std::string error) { return {Unknown{std::move(error)}}; }

    // `MicSnapshot::known(applications)` or `MicSnapshot::unknown()`.
    MicSnapshot snapshot() const {
        if (const auto* known = std::get_if<Known>(&value)) {
            return MicSnapshot::known(known->applications);
        }
        return MicSnapshot::unknown();
    }

    bool operator==(const MicActivityObservation&) const = default;
};

}  // namespace talmeric
