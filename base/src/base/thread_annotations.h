// Lock rules the compiler checks: clang's thread-safety attributes, spelled as macros that are
// empty for compilers without them (g++). With -Wthread-safety, clang then reports a guarded member
// touched without its mutex, a function called without the lock it requires, or a lock leaked at
// the end of a scope.
#pragma once

#if defined(__clang__)
#define KIV_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define KIV_THREAD_ANNOTATION(x)
#endif

// A type that is a lock (a mutex).
#define KIV_CAPABILITY(name) KIV_THREAD_ANNOTATION(capability(name))
// A type whose objects hold a lock for their lifetime (MutexLock).
#define KIV_SCOPED_CAPABILITY KIV_THREAD_ANNOTATION(scoped_lockable)

// A member read or written only with `mu` held.
#define KIV_GUARDED_BY(mu) KIV_THREAD_ANNOTATION(guarded_by(mu))
// A pointer whose pointee is read or written only with `mu` held.
#define KIV_PT_GUARDED_BY(mu) KIV_THREAD_ANNOTATION(pt_guarded_by(mu))

// A function called with these locks held, which it keeps held.
#define KIV_REQUIRES(...) KIV_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
// A function that takes these locks itself, so the caller must not hold them.
#define KIV_EXCLUDES(...) KIV_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// A function that takes / releases these locks (none named: the object's own).
#define KIV_ACQUIRE(...) KIV_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define KIV_RELEASE(...) KIV_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define KIV_TRY_ACQUIRE(...) KIV_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
// A function that returns only if the lock is held (the analysis takes it as held after).
#define KIV_ASSERT_CAPABILITY(x) KIV_THREAD_ANNOTATION(assert_capability(x))
// A function that returns this lock.
#define KIV_RETURN_CAPABILITY(x) KIV_THREAD_ANNOTATION(lock_returned(x))

// A function the analysis skips. Every use says in a comment why it is sound.
#define KIV_NO_THREAD_SAFETY_ANALYSIS KIV_THREAD_ANNOTATION(no_thread_safety_analysis)
