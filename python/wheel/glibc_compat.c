/* Linked into the release wheels' extension, beside the static libstdc++ of
 * Debian 12's GCC, so that the module asks glibc for nothing newer than 2.17
 * (manylinux2014). That libstdc++ was built against glibc 2.36 and refers to
 * three later symbols; these hidden definitions take their place inside the
 * module and never reach its dynamic symbol table. The thread functions are
 * bound to their first versions below. */
#include <errno.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

#define HIDDEN __attribute__((visibility("hidden")))

/* glibc 2.32 sets it while a process has one thread, letting libstdc++ skip
 * atomic operations; zero ("maybe more threads") keeps them, always correct. */
HIDDEN char __libc_single_threaded = 0;

/* glibc 2.25 and 2.36; libstdc++ needs them only for std::random_device,
 * which quellon never uses. getentropy's contract: up to 256 of the kernel's
 * random bytes, or -1 with errno (ENOSYS before Linux 3.17). */
HIDDEN int getentropy(void *buffer, size_t length) {
    if (length > 256) {
        errno = EIO;
        return -1;
    }
    unsigned char *out = buffer;
    while (length > 0) {
        long got = syscall(SYS_getrandom, out, length, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        out += got;
        length -= (size_t)got;
    }
    return 0;
}

/* Like glibc's, it never fails: without a source of entropy it stops the
 * process. */
HIDDEN uint32_t arc4random(void) {
    uint32_t value;
    if (getentropy(&value, sizeof value) != 0) abort();
    return value;
}

/* glibc 2.34 moved the thread functions into libc under a new version, which
 * a link against this host's glibc binds. Every glibc since 2.17 still
 * exports them under their first version; the module is linked with --wrap
 * for each, so that every call (libstdc++'s included) goes through these and
 * binds that version instead. */
#include <pthread.h>

#if defined(__x86_64__)
#define FIRST_GLIBC "GLIBC_2.2.5"
#elif defined(__aarch64__)
#define FIRST_GLIBC "GLIBC_2.17"
#endif

#define FIRST_VERSION(ret, name, params, args)                                 \
    extern ret first_##name params;                                          \
    __asm__(".symver first_" #name "," #name "@" FIRST_GLIBC);               \
    HIDDEN ret __wrap_##name params { return first_##name args; }

FIRST_VERSION(int, pthread_create, (pthread_t *t, const pthread_attr_t *a, void *(*f)(void *), void *arg),
              (t, a, f, arg))
FIRST_VERSION(int, pthread_join, (pthread_t t, void **result), (t, result))
FIRST_VERSION(int, pthread_detach, (pthread_t t), (t))
FIRST_VERSION(int, pthread_once, (pthread_once_t *once, void (*f)(void)), (once, f))
FIRST_VERSION(int, pthread_key_create, (pthread_key_t *key, void (*destructor)(void *)), (key, destructor))
FIRST_VERSION(int, pthread_key_delete, (pthread_key_t key), (key))
FIRST_VERSION(void *, pthread_getspecific, (pthread_key_t key), (key))
FIRST_VERSION(int, pthread_setspecific, (pthread_key_t key, const void *value), (key, value))
FIRST_VERSION(int, pthread_mutex_trylock, (pthread_mutex_t *m), (m))
