// Clang's thread-safety attributes under short names, so that a clang build with
// -Wthread-safety checks the locking that the comments describe: which lock guards a field
// (KIVO_GUARDED_BY), which a function needs held (KIVO_REQUIRES) or must not hold because it takes
// it itself or waits for a thread that does (KIVO_EXCLUDES). With any other compiler they expand
// to nothing. The lock types that carry the capability are in kivo_sync/mutex.h.
#ifndef KIVO_SYNC_THREAD_ANNOTATIONS_H_
#define KIVO_SYNC_THREAD_ANNOTATIONS_H_

#if defined(__clang__)
#define KIVO_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define KIVO_THREAD_ANNOTATION(x)
#endif

// On a class: its objects are locks.
#define KIVO_CAPABILITY(kind) KIVO_THREAD_ANNOTATION(capability(kind))
// On a class: an object that holds a lock for its own lifetime (a scoped lock).
#define KIVO_SCOPED_CAPABILITY KIVO_THREAD_ANNOTATION(scoped_lockable)

// On a field: read and written only with `lock` held.
#define KIVO_GUARDED_BY(lock) KIVO_THREAD_ANNOTATION(guarded_by(lock))
// On a pointer field: what it points to is read and written only with `lock` held.
#define KIVO_PT_GUARDED_BY(lock) KIVO_THREAD_ANNOTATION(pt_guarded_by(lock))

// On a function: the caller holds the locks.
#define KIVO_REQUIRES(...) KIVO_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
// On a function: the caller does not hold the locks (the function takes them, or waits for a
// thread that does).
#define KIVO_EXCLUDES(...) KIVO_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// On a function: it takes the locks (for a lock's own lock(); without arguments, `this`).
#define KIVO_ACQUIRE(...) KIVO_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
// On a function: it releases the locks (for a lock's own unlock(); without arguments, `this`).
#define KIVO_RELEASE(...) KIVO_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
// On a function: it fails unless the locks are held, and the caller holds them afterwards.
#define KIVO_ASSERT_CAPABILITY(...) KIVO_THREAD_ANNOTATION(assert_capability(__VA_ARGS__))

// On a function whose locking the analysis cannot follow; say why beside each use.
#define KIVO_NO_THREAD_SAFETY_ANALYSIS KIVO_THREAD_ANNOTATION(no_thread_safety_analysis)

#endif  // KIVO_SYNC_THREAD_ANNOTATIONS_H_
