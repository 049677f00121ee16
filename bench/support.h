/* What the bench programs share besides the pattern: a growable byte buffer
 * and a write that goes on until everything is written. */
#ifndef KVA_BENCH_SUPPORT_H
#define KVA_BENCH_SUPPORT_H

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

struct Buffer {
    char *data;
    size_t size, capacity;
};

/* Room for extra more bytes and a terminating NUL; a program that runs out of
 * memory cannot measure anything, so it ends. */
static inline void kvaReserve(struct Buffer *b, size_t extra)
{
    if (b->size + extra + 1 <= b->capacity)
        return;
    size_t capacity = b->capacity ? b->capacity : 65536;
    while (capacity < b->size + extra + 1)
        capacity *= 2;
    b->data = realloc(b->data, capacity);
    if (!b->data) {
        perror("realloc");
        exit(1);
    }
    b->capacity = capacity;
}

static inline void kvaAppend(struct Buffer *b, const void *data, size_t size)
{
    kvaReserve(b, size);
    memcpy(b->data + b->size, data, size);
    b->size += size;
    b->data[b->size] = '\0';
}

static inline int kvaWriteAll(int fd, const char *data, size_t size)
{
    while (size > 0) {
        ssize_t n = write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        data += n;
        size -= (size_t)n;
    }
    return 0;
}

#endif
