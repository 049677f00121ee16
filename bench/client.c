/* A sequential FastCGI client: a new connection per request, the whole answer
 * read before the next request starts. Prints one line
 *   requests=N seconds=S bytes=B
 * where S counts only the time on the wire, from connect to the end of the
 * answer. Every answer is checked outside that time; a wrong one is printed
 * and ends the run with status 1.
 *
 * Usage: bench_client --socket PATH [--query QS] [--param NAME=VALUE]...
 *          [--body TEXT | --body-file PATH] [--count N | --seconds S]
 *          [--wait-ms MS]
 *          [--expect-raw TEXT | --expect-exec-output TEXT
 *           | --expect-exec-pattern BYTES] */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <json-c/json.h>
#include <limits.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include "pattern.h"
#include "support.h"

enum { BEGIN_REQUEST = 1, END_REQUEST = 3, PARAMS = 4, STDIN = 5, STDOUT = 6, STDERR = 7 };
enum { RESPONDER = 1, REQUEST_ID = 1, CHUNK = 32768, MAX_PARAMS = 64 };

static void die(const char *what)
{
    perror(what);
    exit(1);
}

static void recordHeader(unsigned char *h, int type, size_t length)
{
    h[0] = 1;
    h[1] = (unsigned char)type;
    h[2] = 0;
    h[3] = REQUEST_ID;
    h[4] = (unsigned char)(length >> 8);
    h[5] = (unsigned char)length;
    h[6] = 0;
    h[7] = 0;
}

static void appendLength(struct Buffer *b, size_t length)
{
    unsigned char bytes[4] = {(unsigned char)(0x80 | (length >> 24)), (unsigned char)(length >> 16),
                              (unsigned char)(length >> 8), (unsigned char)length};
    if (length < 128)
        kvaAppend(b, bytes + 3, 1);
    else
        kvaAppend(b, bytes, 4);
}

/* Everything the client sends, as a list of byte ranges for writev. */
struct Outgoing {
    struct iovec *parts;
    size_t count, next;
    unsigned char *headers;
    struct Buffer prologue;
};

static void buildOutgoing(struct Outgoing *out, char **params, int paramCount, const char *body, size_t bodySize)
{
    struct Buffer pairs = {0};
    for (int i = 0; i < paramCount; ++i) {
        const char *equals = strchr(params[i], '=');
        size_t nameLength = (size_t)(equals - params[i]);
        appendLength(&pairs, nameLength);
        appendLength(&pairs, strlen(equals + 1));
        kvaAppend(&pairs, params[i], nameLength);
        kvaAppend(&pairs, equals + 1, strlen(equals + 1));
    }
    unsigned char h[8];
    static const unsigned char begin[8] = {0, RESPONDER, 0, 0, 0, 0, 0, 0};
    recordHeader(h, BEGIN_REQUEST, sizeof begin);
    kvaAppend(&out->prologue, h, 8);
    kvaAppend(&out->prologue, begin, sizeof begin);
    for (size_t at = 0; at < pairs.size; at += CHUNK) {
        size_t n = pairs.size - at < CHUNK ? pairs.size - at : CHUNK;
        recordHeader(h, PARAMS, n);
        kvaAppend(&out->prologue, h, 8);
        kvaAppend(&out->prologue, pairs.data + at, n);
    }
    recordHeader(h, PARAMS, 0);
    kvaAppend(&out->prologue, h, 8);
    free(pairs.data);

    size_t chunks = (bodySize + CHUNK - 1) / CHUNK;
    out->parts = calloc(2 * chunks + 2, sizeof *out->parts);
    out->headers = malloc(8 * (chunks + 1));
    out->parts[0] = (struct iovec){out->prologue.data, out->prologue.size};
    out->count = 1;
    for (size_t i = 0; i <= chunks; ++i) {
        size_t n = i < chunks ? (bodySize - i * CHUNK < CHUNK ? bodySize - i * CHUNK : CHUNK) : 0;
        recordHeader(out->headers + 8 * i, STDIN, n);
        out->parts[out->count++] = (struct iovec){out->headers + 8 * i, 8};
        if (n > 0)
            out->parts[out->count++] = (struct iovec){(char *)body + i * CHUNK, n};
    }
}

/* Record parser state: the answer arrives in arbitrary slices. */
struct Incoming {
    unsigned char header[8];
    size_t headerHave, contentLeft, paddingLeft;
    int type, ended;
    unsigned char end[8];
    size_t endHave;
    struct Buffer out, err;
};

static void consume(struct Incoming *in, const char *data, size_t size)
{
    while (size > 0 && !in->ended) {
        if (in->headerHave < 8) {
            size_t n = 8 - in->headerHave < size ? 8 - in->headerHave : size;
            memcpy(in->header + in->headerHave, data, n);
            in->headerHave += n;
            data += n;
            size -= n;
            if (in->headerHave == 8) {
                in->type = in->header[1];
                in->contentLeft = (size_t)in->header[4] << 8 | in->header[5];
                in->paddingLeft = in->header[6];
            }
            continue;
        }
        if (in->contentLeft > 0) {
            size_t n = in->contentLeft < size ? in->contentLeft : size;
            if (in->type == STDOUT)
                kvaAppend(&in->out, data, n);
            else if (in->type == STDERR)
                kvaAppend(&in->err, data, n);
            else if (in->type == END_REQUEST)
                for (size_t i = 0; i < n && in->endHave < sizeof in->end; ++i)
                    in->end[in->endHave++] = (unsigned char)data[i];
            in->contentLeft -= n;
            data += n;
            size -= n;
        } else if (in->paddingLeft > 0) {
            size_t n = in->paddingLeft < size ? in->paddingLeft : size;
            in->paddingLeft -= n;
            data += n;
            size -= n;
        }
        if (in->contentLeft == 0 && in->paddingLeft == 0) {
            in->ended = in->type == END_REQUEST;
            in->headerHave = 0;
        }
    }
}

static int connectTo(const char *path, long waitMs)
{
    struct sockaddr_un address = {.sun_family = AF_UNIX};
    snprintf(address.sun_path, sizeof address.sun_path, "%s", path);
    for (long waited = 0;; ++waited) {
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            die("socket");
        if (connect(fd, (struct sockaddr *)&address, sizeof address) == 0)
            return fd;
        int error = errno;
        close(fd);
        if (waited >= waitMs || (error != ENOENT && error != ECONNREFUSED)) {
            errno = error;
            die(path);
        }
        /* Start-up figure: the server's socket is not there yet. */
        struct timespec pause = {0, 1000000};
        nanosleep(&pause, NULL);
    }
}

static double now(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

static void exchange(int fd, struct Outgoing *out, struct Incoming *in)
{
    static char block[1 << 18];
    out->next = 0;
    size_t skip = 0;
    while (!in->ended) {
        struct pollfd p = {fd, (short)(POLLIN | (out->next < out->count ? POLLOUT : 0)), 0};
        if (poll(&p, 1, -1) < 0) {
            if (errno == EINTR)
                continue;
            die("poll");
        }
        if (p.revents & POLLOUT) {
            /* Resume inside a part that was sent only in part. */
            struct iovec first = out->parts[out->next];
            out->parts[out->next].iov_base = (char *)first.iov_base + skip;
            out->parts[out->next].iov_len -= skip;
            size_t batch = out->count - out->next < IOV_MAX ? out->count - out->next : IOV_MAX;
            ssize_t n = sendmsg(fd, &(struct msghdr){.msg_iov = out->parts + out->next, .msg_iovlen = batch},
                                MSG_DONTWAIT | MSG_NOSIGNAL);
            out->parts[out->next] = first;
            if (n < 0 && errno != EAGAIN && errno != EINTR)
                die("send");
            size_t sent = n > 0 ? (size_t)n : 0;
            while (sent > 0) {
                size_t left = out->parts[out->next].iov_len - skip;
                if (sent < left) {
                    skip += sent;
                    break;
                }
                sent -= left;
                skip = 0;
                ++out->next;
            }
        }
        if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
            ssize_t n = read(fd, block, sizeof block);
            if (n < 0 && errno != EINTR && errno != EAGAIN)
                die("read");
            if (n == 0) {
                fprintf(stderr, "connection closed before the end of the request\n");
                exit(1);
            }
            if (n > 0)
                consume(in, block, (size_t)n);
        }
    }
}

struct Expectation {
    const char *raw, *execOutput;
    size_t execOutputSize;
};

static const char *checkExec(const struct Buffer *answer, const struct Expectation *expect)
{
    static const char header[] = "Content-type: text/html\n\n";
    if (answer->size < sizeof header - 1 || memcmp(answer->data, header, sizeof header - 1) != 0)
        return "no exec header";
    json_tokener *tokener = json_tokener_new();
    json_object *list = json_tokener_parse_ex(tokener, answer->data + sizeof header - 1,
                                              (int)(answer->size - (sizeof header - 1)));
    json_tokener_free(tokener);
    json_object *first = json_object_is_type(list, json_type_array) && json_object_array_length(list) == 1
        ? json_object_array_get_idx(list, 0) : NULL;
    json_object *code = NULL, *output = NULL;
    const char *problem = NULL;
    if (!first || !json_object_object_get_ex(first, "code", &code)
        || !json_object_object_get_ex(first, "output", &output))
        problem = "not a result array";
    else if (json_object_get_int(code) != 0)
        problem = "code is not 0";
    else if ((size_t)json_object_get_string_len(output) != expect->execOutputSize
             || memcmp(json_object_get_string(output), expect->execOutput, expect->execOutputSize) != 0)
        problem = "wrong output";
    json_object_put(list);
    return problem;
}

static void check(const struct Incoming *in, const struct Expectation *expect)
{
    const char *problem = NULL;
    if (in->endHave != sizeof in->end || in->end[4] != 0)
        problem = "the request did not complete";
    else if (expect->raw)
        problem = in->out.size == strlen(expect->raw) && memcmp(in->out.data, expect->raw, in->out.size) == 0
            ? NULL : "unexpected answer";
    else if (expect->execOutput)
        problem = checkExec(&in->out, expect);
    if (!problem)
        return;
    fprintf(stderr, "wrong answer (%s), %zu bytes: %.*s%s\n", problem, in->out.size,
            (int)(in->out.size < 600 ? in->out.size : 600), in->out.data ? in->out.data : "",
            in->out.size > 600 ? "..." : "");
    if (in->err.size)
        fprintf(stderr, "stderr: %.*s\n", (int)(in->err.size < 600 ? in->err.size : 600), in->err.data);
    exit(1);
}

static const char *mapFile(const char *path, size_t *size)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0)
        die(path);
    *size = (size_t)st.st_size;
    if (*size == 0) {
        close(fd);
        return "";
    }
    void *data = mmap(NULL, *size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
    if (data == MAP_FAILED)
        die("mmap");
    close(fd);
    return data;
}

int main(int argc, char **argv)
{
    const char *socketPath = NULL, *query = "", *body = "";
    size_t bodySize = 0;
    long count = 1, waitMs = 0;
    double seconds = 0;
    struct Expectation expect = {0};
    char *params[MAX_PARAMS];
    int paramCount = 0;
    params[paramCount++] = "REQUEST_METHOD=POST";
    for (int i = 1; i + 1 < argc; i += 2) {
        const char *option = argv[i], *value = argv[i + 1];
        if (strcmp(option, "--socket") == 0)
            socketPath = value;
        else if (strcmp(option, "--query") == 0)
            query = value;
        else if (strcmp(option, "--param") == 0 && strchr(value, '=') && paramCount < MAX_PARAMS - 3)
            params[paramCount++] = argv[i + 1];
        else if (strcmp(option, "--body") == 0)
            bodySize = strlen(body = value);
        else if (strcmp(option, "--body-file") == 0)
            body = mapFile(value, &bodySize);
        else if (strcmp(option, "--count") == 0)
            count = atol(value);
        else if (strcmp(option, "--seconds") == 0)
            seconds = atof(value);
        else if (strcmp(option, "--wait-ms") == 0)
            waitMs = atol(value);
        else if (strcmp(option, "--expect-raw") == 0)
            expect.raw = value;
        else if (strcmp(option, "--expect-exec-output") == 0)
            expect.execOutputSize = strlen(expect.execOutput = value);
        else if (strcmp(option, "--expect-exec-pattern") == 0) {
            expect.execOutputSize = strtoull(value, NULL, 10);
            char *pattern = malloc(expect.execOutputSize + 1);
            kvaFillPattern(pattern, 0, expect.execOutputSize);
            expect.execOutput = pattern;
        } else {
            fprintf(stderr, "unknown option %s (see the comment at the top of client.c)\n", option);
            return 2;
        }
    }
    if (!socketPath) {
        fprintf(stderr, "--socket is required\n");
        return 2;
    }
    char queryParam[4096], lengthParam[64];
    snprintf(queryParam, sizeof queryParam, "QUERY_STRING=%s", query);
    snprintf(lengthParam, sizeof lengthParam, "CONTENT_LENGTH=%zu", bodySize);
    params[paramCount++] = queryParam;
    params[paramCount++] = lengthParam;

    struct Outgoing out = {0};
    buildOutgoing(&out, params, paramCount, body, bodySize);
    /* The answer is received into memory that is reused from request to
     * request and, for a large expected output, touched before the first
     * one: the figure is the server's and the wire's, not the cost of this
     * client's fresh pages (which, on a virtual machine, can be slower than
     * the whole exchange). */
    struct Buffer answer = {0};
    if (expect.execOutputSize > 0) {
        kvaReserve(&answer, expect.execOutputSize + expect.execOutputSize / 16 + 65536);
        memset(answer.data, 0, answer.capacity);
    }
    double wire = 0, start = now();
    unsigned long long bytes = 0;
    long done = 0;
    while (seconds > 0 ? done == 0 || now() - start < seconds : done < count) {
        struct Incoming in = {.out = answer};
        in.out.size = 0;
        double begin = now();
        int fd = connectTo(socketPath, done == 0 ? waitMs : 0);
        exchange(fd, &out, &in);
        close(fd);
        wire += now() - begin;
        check(&in, &expect);
        bytes += in.out.size;
        answer = in.out;
        free(in.err.data);
        ++done;
    }
    printf("requests=%ld seconds=%.6f bytes=%llu\n", done, wire, bytes);
    return 0;
}
