#pragma once

// The lock annotations that Clang's thread-safety analysis reads (-Wthread-safety): which
// mutex guards a member, which functions take, release or need it. Other compilers see
// nothing. scripts/test runs the analysis over every source.

#if defined(__clang__)
#define ZV_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define ZV_THREAD_ANNOTATION(x)
#endif

// A type whose objects are locks (a mutex) that members can be guarded by.
#define ZV_CAPABILITY(name) ZV_THREAD_ANNOTATION(capability(name))
// A type that holds a lock for its lifetime (a guard).
#define ZV_SCOPED_CAPABILITY ZV_THREAD_ANNOTATION(scoped_lockable)
// The member is read and written only with the lock held.
#define ZV_GUARDED_BY(mu) ZV_THREAD_ANNOTATION(guarded_by(mu))
// What the pointer member points at is read and written only with the lock held.
#define ZV_PT_GUARDED_BY(mu) ZV_THREAD_ANNOTATION(pt_guarded_by(mu))
// The caller must hold (or must not hold) the lock.
#define ZV_REQUIRES(...) ZV_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define ZV_EXCLUDES(...) ZV_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// The function takes or releases the lock (no argument: the object itself).
#define ZV_ACQUIRE(...) ZV_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ZV_RELEASE(...) ZV_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
// The function takes the lock when it returns `result`.
#define ZV_TRY_ACQUIRE(...) ZV_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
// The function returns only when the lock is held.
#define ZV_ASSERT_CAPABILITY(mu) ZV_THREAD_ANNOTATION(assert_capability(mu))
// The function returns a reference to the lock.
#define ZV_RETURN_CAPABILITY(mu) ZV_THREAD_ANNOTATION(lock_returned(mu))
// The analysis skips this function: what it does is beyond what the annotations can say.
#define ZV_NO_THREAD_SAFETY_ANALYSIS ZV_THREAD_ANNOTATION(no_thread_safety_analysis)
