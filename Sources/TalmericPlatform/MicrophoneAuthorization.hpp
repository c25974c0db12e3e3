#pragma once

#include <chrono>

namespace talmeric {

// Whether this process may record from the microphone. Linux has no permission prompt: the
// sound server either lets a client record or refuses it (a sandbox without audio rights,
// a server that rejects our credentials). Access counts as denied only when the server
// answers "not authorized", to the connection or to a recording stream; no reachable
// server is not a denial, the recording itself then reports what is missing.
namespace MicrophoneAuthorization {

enum class Status { authorized, denied };

// Asks the sound server and blocks until it has answered or `timeout` has passed (a
// timeout is not a denial). Never spawns a server.
Status status(std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));

}  // namespace MicrophoneAuthorization
}  // namespace talmeric
