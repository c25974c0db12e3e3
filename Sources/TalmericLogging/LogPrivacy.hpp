#pragma once

namespace talmeric {

// Whether an interpolated value may appear in a log message as it is (`public_`) or is
// written as "<private>" (`private_`). Every interpolated value names one; there is no
// default.
enum class LogPrivacy { public_, private_ };

}  // namespace talmeric
