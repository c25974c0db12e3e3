#pragma once

namespace talmeric {

// How long the steps of one attempt to replace a lost source took, in milliseconds, for its
// log line. Each stays 0 when the attempt did not get that far. A plain value.
struct RecordingRecoveryTimings {
    double stopMs = 0;     // stopping the old source
    double d6Ms = 0;       // checking that the microphone's input is available
    double prepareMs = 0;  // the replacement's `prepare`
    double startMs = 0;    // the replacement's `start`

    bool operator==(const RecordingRecoveryTimings&) const = default;
};

}  // namespace talmeric
