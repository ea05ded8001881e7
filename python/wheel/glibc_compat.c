/* Linked into the release wheels' extension, beside the static libstdc++ of
 * Debian 12's GCC, so that the module asks glibc for nothing newer than 2.17
 * (manylinux2014). That libstdc++ was built against glibc 2.36 and refers to
 * three later symbols; these hidden definitions take their place inside the
 * module and never reach its dynamic symbol table. */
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
