/* Preloaded into the agent by a test, so that it meets what a busy machine
 * may hand it: without KVA_NO_INOTIFY_WATCH, no inotify instance at all (the
 * descriptor limit); with it, an instance on which no watch can be set (the
 * watch limit). */
#define _GNU_SOURCE
#include <errno.h>
#include <stdint.h>
#include <sys/inotify.h>

#ifndef KVA_NO_INOTIFY_WATCH
int inotify_init(void)
{
    errno = EMFILE;
    return -1;
}

int inotify_init1(int flags)
{
    (void)flags;
    errno = EMFILE;
    return -1;
}
#else
int inotify_add_watch(int fd, const char *path, uint32_t mask)
{
    (void)fd;
    (void)path;
    (void)mask;
    errno = ENOSPC;
    return -1;
}
#endif
