#pragma once

#include <chrono>
#include <utility>

#include "Support/DecodedAudio.hpp"
#include "Support/Subprocess.hpp"

namespace talmeric::testing {

// Ends a running `talmeric-capture` as a user does (SIGINT) and returns its exit status (-1
// when it did not end within `timeout`) and the stereo file its report names, decoded. A
// missing report line or a file that is not stereo fails the calling test.
std::pair<int, DecodedAudio> stopRecorderAndDecode(Subprocess& recorder,
                                                   std::chrono::milliseconds timeout);

}  // namespace talmeric::testing
