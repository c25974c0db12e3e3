#pragma once

#include <variant>

#include "TalmericCapture/Vocabulary/RecordingOrigin.hpp"
#include "TalmericPlatform/UUID.hpp"

namespace talmeric {

// Whether a recording is running. A default-constructed state is idle.
struct RecordingState {
    struct Idle {
        bool operator==(const Idle&) const = default;
    };
    struct Recording {
        UUID id;
        RecordingOrigin origin;
        bool operator==(const Recording&) const = default;
    };

    // Idle has to stay the first alternative, because a default-constructed variant holds its
    // first one; swapping the order would change what a default state means.
    std::variant<Idle, Recording> value;

    static RecordingState idle() noexcept { return {Idle{}}; }
    static RecordingState recording(UUID id, RecordingOrigin origin) noexcept {
        return {Recording{id, origin}};
    }

    bool isIdle() const noexcept { return std::holds_alternative<Idle>(value); }

    bool operator==(const RecordingState&) const = default;
};

}  // namespace talmeric
