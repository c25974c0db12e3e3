#pragma once

namespace talmeric::testing {

// Whether this binary runs under ThreadSanitizer, which slows single-threaded number
// crunching tenfold and more: long single-threaded runs are left to the other builds, and
// stress runs there are shortened to what still interleaves the threads thoroughly.
#if defined(__SANITIZE_THREAD__)  // GCC
inline constexpr bool underThreadSanitizer = true;
#elif defined(__has_feature)
inline constexpr bool underThreadSanitizer = __has_feature(thread_sanitizer);  // clang
#else
inline constexpr bool underThreadSanitizer = false;
#endif

}  // namespace talmeric::testing
