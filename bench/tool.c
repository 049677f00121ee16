/* The reference speeds and the request bodies of the benchmark run:
 *   bench_tool escape BYTES           json-c escaping BYTES of the pattern as
 *                                     one string, the way the agent's answer
 *                                     is serialised; prints seconds=S
 *   bench_tool parse FILE             json-c parsing FILE (a request body) the
 *                                     way the agent parses the exec body;
 *                                     prints seconds=S
 *   bench_tool pipe UTILITY BYTES     BYTES of the pattern written through a
 *                                     raw pipe into "UTILITY discard";
 *                                     prints seconds=S cpu=C (CPU seconds
 *                                     of both ends)
 *   bench_tool pipe-out UTILITY BYTES "UTILITY emit BYTES" read through a
 *                                     raw pipe the way the agent reads a
 *                                     program's output (poll, then 64 KiB
 *                                     reads into one buffer), the bytes
 *                                     checked after; prints seconds=S
 *                                     cpu=C (CPU seconds of both ends)
 *   bench_tool exec-body CMD INPUT_BYTES [ARG]...
 *                                     the exec action's JSON body for one
 *                                     command, INPUT_BYTES of the pattern as
 *                                     its input (0: no input member)
 *   bench_tool pattern BYTES          the pattern itself
 *   bench_tool trickle SOCKET COUNT MS
 *                                     COUNT connections to the Unix socket
 *                                     SOCKET that begin a request without the
 *                                     front-end key and send one byte of its
 *                                     variables each every MS milliseconds, a
 *                                     connection given up being made again;
 *                                     runs until standard input closes, then
 *                                     prints connections=N (made in all) */
#define _GNU_SOURCE
#include <errno.h>
#include <json-c/json.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "pattern.h"
#include "support.h"

static double now(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

/* CPU seconds of this process and its reaped children so far. */
static double cpuSeconds(void)
{
    struct rusage self, children;
    getrusage(RUSAGE_SELF, &self);
    getrusage(RUSAGE_CHILDREN, &children);
    return (double)(self.ru_utime.tv_sec + self.ru_stime.tv_sec + children.ru_utime.tv_sec + children.ru_stime.tv_sec)
        + (double)(self.ru_utime.tv_usec + self.ru_stime.tv_usec + children.ru_utime.tv_usec + children.ru_stime.tv_usec) / 1e6;
}

static char *patternOf(size_t size)
{
    char *data = malloc(size + 1);
    if (!data) {
        perror("malloc");
        exit(1);
    }
    kvaFillPattern(data, 0, size);
    data[size] = '\0';
    return data;
}

static int escape(size_t size)
{
    char *data = patternOf(size);
    json_object *text = json_object_new_string_len(data, (int)size);
    size_t length = 0;
    double begin = now();
    const char *json = json_object_to_json_string_length(text, JSON_C_TO_STRING_SPACED, &length);
    double seconds = now() - begin;
    /* The escaped text must hold every byte and one extra per line feed. */
    size_t expected = size + size / KVA_PATTERN_PERIOD + 2;
    int ok = json && length >= expected;
    json_object_put(text);
    free(data);
    if (!ok) {
        fprintf(stderr, "json-c escaped %zu bytes into %zu, expected at least %zu\n", size, length, expected);
        return 1;
    }
    printf("seconds=%.6f\n", seconds);
    return 0;
}

static int parse(const char *path)
{
    FILE *file = fopen(path, "rb");
    if (!file || fseek(file, 0, SEEK_END) != 0) {
        perror(path);
        return 1;
    }
    long size = ftell(file);
    rewind(file);
    char *text = malloc((size_t)size + 1);
    if (!text || fread(text, 1, (size_t)size, file) != (size_t)size) {
        perror(path);
        return 1;
    }
    fclose(file);
    text[size] = '\0';
    double begin = now();
    json_object *body = json_tokener_parse(text);
    double seconds = now() - begin;
    free(text);
    if (!json_object_is_type(body, json_type_array)) {
        fprintf(stderr, "%s is not a JSON array\n", path);
        return 1;
    }
    json_object_put(body);
    printf("seconds=%.6f\n", seconds);
    return 0;
}

static int pipeInto(const char *utility, size_t size)
{
    char *data = patternOf(size);
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) {
        perror("pipe");
        return 1;
    }
    double cpuBegin = cpuSeconds();
    double begin = now();
    pid_t pid = fork();
    if (pid < 0) {
        perror("fork");
        return 1;
    }
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        close_range(3, ~0U, 0);
        execl(utility, utility, "discard", (char *)NULL);
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    int failed = kvaWriteAll(in[1], data, size);
    close(in[1]);
    char counted[64] = "";
    ssize_t n = read(out[0], counted, sizeof counted - 1);
    int status;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR)
        ;
    double seconds = now() - begin;
    free(data);
    if (failed || n <= 0 || strtoull(counted, NULL, 10) != size || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        fprintf(stderr, "the raw pipe delivered %s bytes, expected %zu\n", counted, size);
        return 1;
    }
    printf("seconds=%.6f cpu=%.6f\n", seconds, cpuSeconds() - cpuBegin);
    return 0;
}

static int pipeOut(const char *utility, size_t size)
{
    static char block[1 << 16];
    char expected[sizeof block];
    int out[2];
    if (pipe(out) != 0) {
        perror("pipe");
        return 1;
    }
    char bytes[32];
    snprintf(bytes, sizeof bytes, "%zu", size);
    double cpuBegin = cpuSeconds();
    double begin = now();
    pid_t pid = fork();
    if (pid < 0) {
        perror("fork");
        return 1;
    }
    if (pid == 0) {
        dup2(out[1], 1);
        close_range(3, ~0U, 0);
        execl(utility, utility, "emit", bytes, (char *)NULL);
        _exit(127);
    }
    close(out[1]);
    size_t total = 0;
    int wrong = 0;
    for (;;) {
        struct pollfd p = {out[0], POLLIN, 0};
        if (poll(&p, 1, -1) < 0 && errno != EINTR) {
            perror("poll");
            return 1;
        }
        ssize_t n = read(out[0], block, sizeof block);
        if (n == 0)
            break;
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN)
                continue;
            perror("read");
            return 1;
        }
        /* Every read is checked, as the agent handles every read; a cheap
         * comparison against the pattern at this position. */
        kvaFillPattern(expected, total, (size_t)n);
        wrong |= memcmp(expected, block, (size_t)n) != 0;
        total += (size_t)n;
    }
    int status;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR)
        ;
    double seconds = now() - begin;
    close(out[0]);
    if (wrong || total != size || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        fprintf(stderr, "the raw pipe delivered %zu bytes%s, expected %zu\n", total, wrong ? " (wrong)" : "", size);
        return 1;
    }
    printf("seconds=%.6f cpu=%.6f\n", seconds, cpuSeconds() - cpuBegin);
    return 0;
}

static int execBody(const char *cmd, size_t inputSize, char **args, int argCount)
{
    json_object *params = json_object_new_object();
    json_object_object_add(params, "cmd", json_object_new_string(cmd));
    json_object *list = json_object_new_array();
    for (int i = 0; i < argCount; ++i)
        json_object_array_add(list, json_object_new_string(args[i]));
    json_object_object_add(params, "args", list);
    if (inputSize > 0) {
        char *input = patternOf(inputSize);
        json_object_object_add(params, "input", json_object_new_string_len(input, (int)inputSize));
        free(input);
    }
    json_object *command = json_object_new_object();
    json_object_object_add(command, "method", json_object_new_string("exec"));
    json_object_object_add(command, "params", params);
    json_object *body = json_object_new_array();
    json_object_array_add(body, command);
    size_t length;
    const char *text = json_object_to_json_string_length(body, JSON_C_TO_STRING_PLAIN, &length);
    int failed = kvaWriteAll(1, text, length);
    json_object_put(body);
    return failed ? 1 : 0;
}

static int pattern(size_t size)
{
    static char block[1 << 16];
    kvaFillPattern(block, 0, sizeof block);
    for (size_t done = 0; done < size; done += sizeof block)
        if (kvaWriteAll(1, block, size - done < sizeof block ? size - done : sizeof block) != 0)
            return 1;
    return 0;
}

/* BEGIN (responder) and a PARAMS record announcing variables that never end. */
static const char trickleStart[] = "\1\1\0\1\0\10\0\0\0\1\0\0\0\0\0\0\1\4\0\1\377\377\0\0";

static int connectTo(const char *path)
{
    struct sockaddr_un address = {.sun_family = AF_UNIX};
    snprintf(address.sun_path, sizeof address.sun_path, "%s", path);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (connect(fd, (struct sockaddr *)&address, sizeof address) != 0 ||
        send(fd, trickleStart, sizeof trickleStart - 1, MSG_NOSIGNAL) != (ssize_t)(sizeof trickleStart - 1)) {
        close(fd);
        return -1;
    }
    return fd;
}

static int trickle(const char *path, int count, int everyMs)
{
    int *fds = calloc((size_t)count, sizeof *fds);
    if (fds == NULL)
        return 1;
    long made = 0;
    for (int i = 0; i < count; i++) {
        fds[i] = connectTo(path);
        made += fds[i] >= 0;
    }
    struct pollfd input = {.fd = 0, .events = POLLIN};
    for (;;) {
        int ready = poll(&input, 1, everyMs);
        if (ready < 0 && errno != EINTR)
            break;
        if (ready > 0) {
            char scratch[256];
            if (read(0, scratch, sizeof scratch) <= 0)
                break;
        }
        for (int i = 0; i < count; i++) {
            if (fds[i] >= 0 && send(fds[i], "x", 1, MSG_NOSIGNAL | MSG_DONTWAIT) == 1)
                continue;
            if (fds[i] >= 0)
                close(fds[i]);
            fds[i] = connectTo(path);
            made += fds[i] >= 0;
        }
    }
    for (int i = 0; i < count; i++)
        if (fds[i] >= 0)
            close(fds[i]);
    free(fds);
    printf("connections=%ld\n", made);
    return 0;
}

int main(int argc, char **argv)
{
    if (argc == 3 && strcmp(argv[1], "escape") == 0)
        return escape(strtoull(argv[2], NULL, 10));
    if (argc == 3 && strcmp(argv[1], "parse") == 0)
        return parse(argv[2]);
    if (argc == 4 && strcmp(argv[1], "pipe") == 0)
        return pipeInto(argv[2], strtoull(argv[3], NULL, 10));
    if (argc == 4 && strcmp(argv[1], "pipe-out") == 0)
        return pipeOut(argv[2], strtoull(argv[3], NULL, 10));
    if (argc >= 4 && strcmp(argv[1], "exec-body") == 0)
        return execBody(argv[2], strtoull(argv[3], NULL, 10), argv + 4, argc - 4);
    if (argc == 5 && strcmp(argv[1], "trickle") == 0)
        return trickle(argv[2], atoi(argv[3]), atoi(argv[4]));
    if (argc == 3 && strcmp(argv[1], "pattern") == 0)
        return pattern(strtoull(argv[2], NULL, 10));
    fprintf(stderr, "usage: see the comment at the top of tool.c\n");
    return 2;
}
