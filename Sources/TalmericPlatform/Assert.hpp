#pragma once

// Programming errors are assertions, not errors: checked in every build that keeps
// assertions (tests and sanitizer builds), compiled out with NDEBUG.

namespace talmeric::detail {
[[noreturn]] void assertionFailed(const char* condition, const char* message, const char* file,
                                  int line) noexcept;
}

#ifdef NDEBUG
#define TALMERIC_ASSERT(condition, message) ((void)0)
#else
#define TALMERIC_ASSERT(condition, message) \
    ((condition) ? (void)0                  \
                 : ::talmeric::detail::assertionFailed(#condition, message, __FILE__, __LINE__))
#endif
