#pragma once

namespace talmeric {

// What the exit status of `talmeric-capture` and `talmeric-autorecord` tells a script. Each
// number means the same in both programs.
namespace ExitStatus {

// Done: the recording is whole, or the mode ended normally.
inline constexpr int success = 0;
// The sound server refused to let this process record from the microphone.
inline constexpr int microphoneDenied = 2;
// An error, a command line not understood included; a recording that ended by itself or
// could not be finished.
inline constexpr int failure = 3;
// The file is finished, but audio is missing from it: frames came too late to be placed, or
// a buffer overflowed.
inline constexpr int incompleteRecording = 4;

}  // namespace ExitStatus
}  // namespace talmeric
