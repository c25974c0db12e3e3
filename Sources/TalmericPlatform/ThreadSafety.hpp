#pragma once

// Clang's thread-safety attributes, so that the compiler checks which mutex guards which
// state (the build with TALMERIC_THREAD_SAFETY_ANALYSIS compiles with -Wthread-safety).
// Empty for other compilers. See Mutex.hpp for the annotated mutex they go with.
//
//     Mutex lock_;
//     int count_ TALMERIC_GUARDED_BY(lock_);
//     void bumpLocked() TALMERIC_REQUIRES(lock_);

#if defined(__clang__)
#define TALMERIC_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define TALMERIC_THREAD_ANNOTATION(x)
#endif

// A type that is a lock ("mutex").
#define TALMERIC_CAPABILITY(x) TALMERIC_THREAD_ANNOTATION(capability(x))
// A type whose objects hold a lock for their lifetime (a scoped lock).
#define TALMERIC_SCOPED_CAPABILITY TALMERIC_THREAD_ANNOTATION(scoped_lockable)
// A member that may be read or written only while the lock is held.
#define TALMERIC_GUARDED_BY(x) TALMERIC_THREAD_ANNOTATION(guarded_by(x))
// A pointer member whose target may be touched only while the lock is held.
#define TALMERIC_PT_GUARDED_BY(x) TALMERIC_THREAD_ANNOTATION(pt_guarded_by(x))
// A function that the caller may call only while holding the locks.
#define TALMERIC_REQUIRES(...) TALMERIC_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
// A function that the caller must not call while holding the locks.
#define TALMERIC_EXCLUDES(...) TALMERIC_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// A function that takes the locks and returns holding them.
#define TALMERIC_ACQUIRE(...) TALMERIC_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
// A function that releases locks the caller held.
#define TALMERIC_RELEASE(...) TALMERIC_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
// A function that returns a reference to the lock given.
#define TALMERIC_RETURN_CAPABILITY(x) TALMERIC_THREAD_ANNOTATION(lock_returned(x))
// A function that the analysis does not check (its locking is proved another way).
#define TALMERIC_NO_THREAD_SAFETY_ANALYSIS TALMERIC_THREAD_ANNOTATION(no_thread_safety_analysis)
