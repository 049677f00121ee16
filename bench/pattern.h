/* The bytes that the output, input and upload figures move: 64-byte lines of
 * printable ASCII, so that json-c has exactly one character to escape per line
 * (the line feed) and a misplaced block shows up in a byte comparison. */
#ifndef KVA_BENCH_PATTERN_H
#define KVA_BENCH_PATTERN_H

#include <stddef.h>
#include <string.h>

#define KVA_PATTERN_LINE "kva bench 0123456789 abcdefghijklmnopqrstuvwxyz ABCDEFGHIJKLMNO\n"
enum { KVA_PATTERN_PERIOD = sizeof(KVA_PATTERN_LINE) - 1 };

/* Fills buf with the pattern bytes at stream positions [offset, offset + size). */
static inline void kvaFillPattern(char *buf, size_t offset, size_t size)
{
    static const char line[] = KVA_PATTERN_LINE;
    size_t done = 0;
    while (done < size) {
        size_t at = (offset + done) % KVA_PATTERN_PERIOD;
        size_t n = KVA_PATTERN_PERIOD - at;
        if (n > size - done)
            n = size - done;
        memcpy(buf + done, line + at, n);
        done += n;
    }
}

#endif
