// Clang thread-safety annotations; they expand to nothing on other compilers.
#pragma once

#if defined(__clang__)
// The doubled parentheses are attribute syntax; x may carry its own arguments, so
// TSL_GUARDED_BY(M) becomes __attribute__((guarded_by(M))).
#define TSL_THREAD_ANNOTATION(x) __attribute__((x))
#else
// Drops the argument unexpanded into code, so other compilers never see these attribute names.
#define TSL_THREAD_ANNOTATION(x)
#endif

#define TSL_CAPABILITY(x) TSL_THREAD_ANNOTATION(capability(x))
#define TSL_SCOPED_CAPABILITY TSL_THREAD_ANNOTATION(scoped_lockable)
#define TSL_GUARDED_BY(x) TSL_THREAD_ANNOTATION(guarded_by(x))
// Protects the data pointed to, not the pointer itself.
#define TSL_PT_GUARDED_BY(x) TSL_THREAD_ANNOTATION(pt_guarded_by(x))
#define TSL_REQUIRES(...) TSL_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define TSL_REQUIRES_SHARED(...) TSL_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
// Without arguments, as on FSpreadRWLock::WriteLock, the capability is the object itself.
#define TSL_ACQUIRE(...) TSL_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define TSL_ACQUIRE_SHARED(...) TSL_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define TSL_RELEASE(...) TSL_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TSL_RELEASE_SHARED(...) TSL_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define TSL_RELEASE_GENERIC(...) TSL_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
#define TSL_EXCLUDES(...) TSL_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// Turns the checking off for the body of the function that carries it.
#define TSL_NO_THREAD_SAFETY_ANALYSIS TSL_THREAD_ANNOTATION(no_thread_safety_analysis)
