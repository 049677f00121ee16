/* The utility that every exec figure runs, installed for the run into the
 * utility directory. Without arguments it is a CGI program too, so that
 * fcgiwrap runs exactly the same binary:
 *   bench_utility              prints a CGI header and "hello"
 *   bench_utility emit BYTES   writes BYTES bytes of the pattern to stdout
 *   bench_utility discard      reads stdin to its end, prints the byte count
 *   bench_utility sleep MS     sleeps MS milliseconds, prints "slept" */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "pattern.h"
#include "support.h"

enum { BLOCK = 1 << 16 };

static int emit(unsigned long long total)
{
    /* A whole number of pattern lines, so every block starts a line. */
    static char block[BLOCK];
    kvaFillPattern(block, 0, sizeof block);
    while (total > 0) {
        size_t n = total < sizeof block ? (size_t)total : sizeof block;
        if (kvaWriteAll(STDOUT_FILENO, block, n) != 0)
            return 1;
        total -= n;
    }
    return 0;
}

static int discard(void)
{
    static char block[BLOCK];
    unsigned long long total = 0;
    for (;;) {
        ssize_t n = read(STDIN_FILENO, block, sizeof block);
        if (n == 0)
            break;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            perror("read");
            return 1;
        }
        total += (unsigned long long)n;
    }
    printf("%llu\n", total);
    return fflush(stdout) == 0 ? 0 : 1;
}

static int pause_for(unsigned long long ms)
{
    struct timespec left = {(time_t)(ms / 1000), (long)(ms % 1000) * 1000000L};
    while (nanosleep(&left, &left) != 0) {
        if (errno != EINTR) {
            perror("nanosleep");
            return 1;
        }
    }
    printf("slept\n");
    return fflush(stdout) == 0 ? 0 : 1;
}

int main(int argc, char **argv)
{
    if (argc == 1) {
        static const char hello[] = "Content-type: text/plain\n\nhello\n";
        return kvaWriteAll(STDOUT_FILENO, hello, sizeof hello - 1) == 0 ? 0 : 1;
    }
    if (argc == 3 && strcmp(argv[1], "emit") == 0)
        return emit(strtoull(argv[2], NULL, 10));
    if (argc == 2 && strcmp(argv[1], "discard") == 0)
        return discard();
    if (argc == 3 && strcmp(argv[1], "sleep") == 0)
        return pause_for(strtoull(argv[2], NULL, 10));
    fprintf(stderr, "usage: %s [emit BYTES | discard | sleep MS]\n", argv[0]);
    return 2;
}
