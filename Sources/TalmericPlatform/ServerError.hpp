#pragma once

#include <string>

namespace talmeric {

// What a call into the sound-server layer returns: 0 for success, otherwise one of
// PulseAudio's own error codes (`pa_error_code_t`, as `pa_context_errno` reports them), so
// that a failure can be put in the server's words with `serverErrorText`. The layer's
// scripted stand-in in the tests returns the same codes.
using ServerErrorCode = int;

// The codes the layer itself returns; a code from libpulse passes through unchanged.
namespace ServerError {
inline constexpr ServerErrorCode ok = 0;                     // PA_OK
inline constexpr ServerErrorCode accessDenied = 1;           // PA_ERR_ACCESS
inline constexpr ServerErrorCode invalid = 3;                // PA_ERR_INVALID: a malformed request
inline constexpr ServerErrorCode noEntity = 5;               // PA_ERR_NOENTITY: no such object
inline constexpr ServerErrorCode connectionRefused = 6;      // PA_ERR_CONNECTIONREFUSED: no server
inline constexpr ServerErrorCode timeout = 8;                // PA_ERR_TIMEOUT
inline constexpr ServerErrorCode connectionTerminated = 11;  // PA_ERR_CONNECTIONTERMINATED
inline constexpr ServerErrorCode badState = 15;              // PA_ERR_BADSTATE: not now
inline constexpr ServerErrorCode notSupported = 19;          // PA_ERR_NOTSUPPORTED: no such fact
inline constexpr ServerErrorCode unknown = 20;               // PA_ERR_UNKNOWN
inline constexpr ServerErrorCode notImplemented = 23;        // PA_ERR_NOTIMPLEMENTED
}  // namespace ServerError

// The server's text for `code`, as `pa_strerror` gives it ("Connection refused", "No such
// entity"); "error N" for a code libpulse does not know.
std::string serverErrorText(ServerErrorCode code);

// "<step> failed: <the server's text>", the one shape of a failed step's description.
std::string describeFailedStep(const std::string& step, ServerErrorCode code);

}  // namespace talmeric
