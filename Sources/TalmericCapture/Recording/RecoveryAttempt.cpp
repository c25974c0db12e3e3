/*
 * Maps the stages of a replacement attempt to names and back, with the switch as the single source
 * of the spellings.
 */
#include "TalmericCapture/Recording/RecoveryAttempt.hpp"

namespace talmeric {

std::string_view rawValue(RecoveryAttempt::Stage stage) noexcept {
    switch (stage) {
        case RecoveryAttempt::Stage::queued:
            return "queued";
        case RecoveryAttempt::Stage::preparing:
            return "preparing";
        case RecoveryAttempt::Stage::starting:
            return "starting";
    }
    return "queued";
}

std::optional<RecoveryAttempt::Stage> recoveryAttemptStageFromRawValue(
    std::string_view text) noexcept {
    using Stage = RecoveryAttempt::Stage;
    // "Queued" with a capital matches none of these and yields no value, as does empty text.
    for (auto stage : {Stage::queued, Stage::preparing, Stage::starting}) {
        if (rawValue(stage) == text) return stage;
    }
    return std::nullopt;
}

}  // namespace talmeric
