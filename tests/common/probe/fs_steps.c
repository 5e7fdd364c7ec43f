/* Preloaded into a child process by the tests: every rename, unlink, rmdir
 * and mkdir of a path below QV_STEPS_UNDER is one step, counted from 1.
 *   QV_STEPS_LOG=file        appends "call path [path]" per step, before it runs
 *   QV_STEPS_KILL_AT=n       SIGKILL at step n, before it runs
 *   QV_STEPS_FAIL_AT=n       step n fails with errno QV_STEPS_ERRNO (default EACCES)
 *   QV_STEPS_NO_EXCHANGE=1   renameat2(RENAME_EXCHANGE) fails with EINVAL, as on
 *                            a file system that cannot swap (not a step)
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#define EXPORT __attribute__((visibility("default")))

static long steps;

static int below(const char* path)
{
    const char* under = getenv("QV_STEPS_UNDER");
    if (!under || !*under || !path) return 0;
    size_t n = strlen(under);
    return strncmp(path, under, n) == 0 && (path[n] == '/' || path[n] == '\0');
}

static void log_step(const char* call, const char* a, const char* b)
{
    const char* file = getenv("QV_STEPS_LOG");
    if (!file) return;
    char line[8192];
    int n = snprintf(line, sizeof line, "%s %s%s%s\n", call, a, b ? " " : "", b ? b : "");
    if (n < 0) return;
    if ((size_t)n >= sizeof line) n = sizeof line - 1;
    int fd = open(file, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    ssize_t w = write(fd, line, (size_t)n);
    (void)w;
    close(fd);
}

/* 0: go on; -1: fail with errno set. */
static int step(const char* call, const char* a, const char* b)
{
    if (!below(a) && !below(b)) return 0;
    ++steps;
    log_step(call, a, b);
    const char* kill_at = getenv("QV_STEPS_KILL_AT");
    if (kill_at && atol(kill_at) == steps) kill(getpid(), SIGKILL);
    const char* fail_at = getenv("QV_STEPS_FAIL_AT");
    if (fail_at && atol(fail_at) == steps) {
        const char* err = getenv("QV_STEPS_ERRNO");
        errno = err ? atoi(err) : EACCES;
        return -1;
    }
    return 0;
}

/* The C library's own function of that name. */
#define REAL(fn) \
    static __typeof__(fn)* real; \
    if (!real) real = (__typeof__(fn)*)dlsym(RTLD_NEXT, #fn)

EXPORT int rename(const char* a, const char* b)
{
    REAL(rename);
    return step("rename", a, b) ? -1 : real(a, b);
}

EXPORT int renameat(int da, const char* a, int db, const char* b)
{
    REAL(renameat);
    return step("renameat", a, b) ? -1 : real(da, a, db, b);
}

EXPORT int renameat2(int da, const char* a, int db, const char* b, unsigned flags)
{
    REAL(renameat2);
    if ((flags & RENAME_EXCHANGE) && getenv("QV_STEPS_NO_EXCHANGE") && (below(a) || below(b))) {
        errno = EINVAL;
        return -1;
    }
    return step(flags & RENAME_EXCHANGE ? "exchange" : "renameat2", a, b) ? -1 : real(da, a, db, b, flags);
}

EXPORT int unlink(const char* a)
{
    REAL(unlink);
    return step("unlink", a, NULL) ? -1 : real(a);
}

EXPORT int unlinkat(int d, const char* a, int flags)
{
    REAL(unlinkat);
    return step(flags & AT_REMOVEDIR ? "rmdir" : "unlink", a, NULL) ? -1 : real(d, a, flags);
}

EXPORT int rmdir(const char* a)
{
    REAL(rmdir);
    return step("rmdir", a, NULL) ? -1 : real(a);
}

EXPORT int mkdir(const char* a, mode_t mode)
{
    REAL(mkdir);
    return step("mkdir", a, NULL) ? -1 : real(a, mode);
}

EXPORT int mkdirat(int d, const char* a, mode_t mode)
{
    REAL(mkdirat);
    return step("mkdirat", a, NULL) ? -1 : real(d, a, mode);
}
