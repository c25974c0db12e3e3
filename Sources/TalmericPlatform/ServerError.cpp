#include "TalmericPlatform/ServerError.hpp"

#include <pulse/def.h>
#include <pulse/error.h>

namespace talmeric {

static_assert(ServerError::ok == PA_OK);
static_assert(ServerError::accessDenied == PA_ERR_ACCESS);
static_assert(ServerError::invalid == PA_ERR_INVALID);
static_assert(ServerError::noEntity == PA_ERR_NOENTITY);
static_assert(ServerError::connectionRefused == PA_ERR_CONNECTIONREFUSED);
static_assert(ServerError::timeout == PA_ERR_TIMEOUT);
static_assert(ServerError::connectionTerminated == PA_ERR_CONNECTIONTERMINATED);
static_assert(ServerError::badState == PA_ERR_BADSTATE);
static_assert(ServerError::notSupported == PA_ERR_NOTSUPPORTED);
static_assert(ServerError::unknown == PA_ERR_UNKNOWN);
static_assert(ServerError::notImplemented == PA_ERR_NOTIMPLEMENTED);

std::string serverErrorText(ServerErrorCode code) {
    // pa_strerror has no text for codes past its table (and none for negative ones it
    // does not fold).
    if (code >= 0 && code < PA_ERR_MAX) {
        if (const char* text = pa_strerror(code)) return text;
    }
    return "error " + std::to_string(code);
}

std::string describeFailedStep(const std::string& step, ServerErrorCode code) {
    return step + " failed: " + serverErrorText(code);
}

}  // namespace talmeric
