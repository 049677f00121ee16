/* Preloaded into the agent by a test: every change of a file's mode fails, so
 * a socket gets the mode it was bound with or none at all. */
#define _GNU_SOURCE
#include <errno.h>
#include <sys/stat.h>

int chmod(const char *path, mode_t mode)
{
    (void)path;
    (void)mode;
    errno = EPERM;
    return -1;
}

int fchmod(int fd, mode_t mode)
{
    (void)fd;
    (void)mode;
    errno = EPERM;
    return -1;
}

int fchmodat(int dir, const char *path, mode_t mode, int flags)
{
    (void)dir;
    (void)path;
    (void)mode;
    (void)flags;
    errno = EPERM;
    return -1;
}
