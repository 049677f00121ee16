/* The FastCGI responders that the agent is measured against, one request at a
 * time like the agent. Each mode adds one kind of work to the one before:
 *   noop    answers "OK" and nothing else;
 *   fs      the agent's per-request filesystem work around that answer:
 *           mkdir ROOT/tmp/ID, chdir into it, two log lines appended to
 *           ROOT/logs/agent.log with open/write/close, rmdir;
 *   fork    fs, plus the exec action: parse the JSON command list, run the
 *           first command as a child with three pipes, answer its result the
 *           way the agent does (json-c's default serialisation);
 *   spawn   fork, with the child started by posix_spawn (file actions for
 *           the three pipes and closefrom, SIGPIPE back to its default)
 *           instead of fork and exec: the cheapest way glibc offers;
 *   stream  stores the request body as ROOT/tmp/ID/FILE, read and written in
 *           blocks (what the put action has to do at the least).
 * Usage: bench_responder --mode MODE --socket PATH [--root ROOT]
 *                        [--utility-dir DIR] */
#define _GNU_SOURCE
#include <errno.h>
#include <fcgiapp.h>
#include <fcntl.h>
#include <json-c/json.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "support.h"

static const char *root = ".";
static const char *utilityDir = "/opt/kva/admin/bin";
static const char header[] = "Content-type: text/html\n\n";
static int useSpawn = 0;
extern char **environ;

/* Failures end the request with a text that no client check accepts. */
static int fail(FCGX_Request *req, const char *format, ...)
{
    char text[512];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    FCGX_FPrintF(req->out, "%sresponder failed: %s: %s", header, text, strerror(errno));
    return -1;
}

static void queryParam(FCGX_Request *req, const char *name, char *out, size_t size)
{
    const char *query = FCGX_GetParam("QUERY_STRING", req->envp);
    size_t nameLength = strlen(name);
    out[0] = '\0';
    for (const char *at = query; at && *at; at = strchr(at, '&') ? strchr(at, '&') + 1 : NULL) {
        if (strncmp(at, name, nameLength) == 0 && at[nameLength] == '=') {
            const char *value = at + nameLength + 1;
            size_t length = strcspn(value, "&");
            if (length >= size)
                length = size - 1;
            memcpy(out, value, length);
            out[length] = '\0';
            return;
        }
    }
}

static int appendLog(const char *id, const char *event)
{
    char path[PATH_MAX], stamp[32], line[512];
    time_t now = time(NULL);
    struct tm local;
    localtime_r(&now, &local);
    strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    int length = snprintf(line, sizeof line, "%s [AGENT][%s][DEBUG]: Transaction %s %s\n", stamp, id, id, event);
    snprintf(path, sizeof path, "%s/logs/agent.log", root);
    int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return -1;
    ssize_t written = write(fd, line, (size_t)length);
    return close(fd) == 0 && written == length ? 0 : -1;
}

static int enterTransaction(FCGX_Request *req, char *id, size_t idSize, char *dir, size_t dirSize)
{
    queryParam(req, "transactionId", id, idSize);
    snprintf(dir, dirSize, "%s/tmp/%s", root, id);
    if (appendLog(id, "started") != 0)
        return fail(req, "log");
    if (mkdir(dir, 0700) != 0 && errno != EEXIST)
        return fail(req, "mkdir %s", dir);
    if (chdir(dir) != 0)
        return fail(req, "chdir %s", dir);
    return 0;
}

static int leaveTransaction(FCGX_Request *req, const char *id, const char *dir)
{
    if (appendLog(id, "clear") != 0)
        return fail(req, "log");
    if (rmdir(dir) != 0)
        return fail(req, "rmdir %s", dir);
    return 0;
}

static void serveFs(FCGX_Request *req)
{
    char id[256], dir[PATH_MAX];
    if (enterTransaction(req, id, sizeof id, dir, sizeof dir) != 0)
        return;
    FCGX_PutS(header, req->out);
    FCGX_PutS("OK", req->out);
    leaveTransaction(req, id, dir);
}

static long contentLength(FCGX_Request *req)
{
    const char *text = FCGX_GetParam("CONTENT_LENGTH", req->envp);
    return text ? strtol(text, NULL, 10) : -1;
}

static int readBody(FCGX_Request *req, struct Buffer *body)
{
    long expected = contentLength(req);
    if (expected < 0)
        return fail(req, "no CONTENT_LENGTH");
    kvaReserve(body, (size_t)expected);
    body->size = (size_t)FCGX_GetStr(body->data, (int)expected, req->in);
    body->data[body->size] = '\0';
    return body->size == (size_t)expected ? 0 : fail(req, "short body");
}

static void drain(int *fd, struct Buffer *into)
{
    for (;;) {
        kvaReserve(into, 65536);
        ssize_t n = read(*fd, into->data + into->size, into->capacity - into->size - 1);
        if (n > 0) {
            into->size += (size_t)n;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n == 0 || errno != EAGAIN) {
            close(*fd);
            *fd = -1;
        }
        return;
    }
}

static pid_t forkChild(char *const argv[], int in, int out, int err)
{
    pid_t pid = fork();
    if (pid == 0) {
        if (dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0)
            _exit(126);
        signal(SIGPIPE, SIG_DFL);
        close_range(3, ~0U, 0);
        execv(argv[0], argv);
        _exit(127);
    }
    return pid;
}

/* The same child as forkChild: the responder ignores SIGPIPE, the child
 * gets the default back. */
static pid_t spawnChild(char *const argv[], int in, int out, int err)
{
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    pid_t pid = -1;
    if (posix_spawn_file_actions_init(&actions) != 0)
        return -1;
    if (posix_spawnattr_init(&attributes) == 0) {
        if (posix_spawn_file_actions_adddup2(&actions, in, 0) == 0
            && posix_spawn_file_actions_adddup2(&actions, out, 1) == 0
            && posix_spawn_file_actions_adddup2(&actions, err, 2) == 0
            && posix_spawn_file_actions_addclosefrom_np(&actions, 3) == 0
            && posix_spawnattr_setsigdefault(&attributes, &defaults) == 0
            && posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF) == 0
            && posix_spawn(&pid, argv[0], &actions, &attributes, argv, environ) != 0)
            pid = -1;
        posix_spawnattr_destroy(&attributes);
    }
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

/* Runs argv[0] with input on its stdin; returns the exit status or -1. */
static int runChild(char *const argv[], const char *input, size_t inputSize, struct Buffer *out, struct Buffer *err)
{
    int in[2], o[2], e[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(o, O_CLOEXEC) != 0 || pipe2(e, O_CLOEXEC) != 0)
        return -1;
    pid_t pid = useSpawn ? spawnChild(argv, in[0], o[1], e[1]) : forkChild(argv, in[0], o[1], e[1]);
    if (pid < 0)
        return -1;
    close(in[0]);
    close(o[1]);
    close(e[1]);
    int fds[3] = {in[1], o[0], e[0]};
    for (int i = 0; i < 3; ++i)
        fcntl(fds[i], F_SETFL, O_NONBLOCK);
    size_t fed = 0;
    if (inputSize == 0) {
        close(fds[0]);
        fds[0] = -1;
    }
    while (fds[0] >= 0 || fds[1] >= 0 || fds[2] >= 0) {
        struct pollfd p[3] = {{fds[0], POLLOUT, 0}, {fds[1], POLLIN, 0}, {fds[2], POLLIN, 0}};
        if (poll(p, 3, -1) < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        if (fds[0] >= 0 && p[0].revents) {
            ssize_t n = write(fds[0], input + fed, inputSize - fed);
            if (n > 0)
                fed += (size_t)n;
            if ((n < 0 && errno != EAGAIN && errno != EINTR) || fed == inputSize) {
                close(fds[0]);
                fds[0] = -1;
            }
        }
        if (fds[1] >= 0 && p[1].revents)
            drain(&fds[1], out);
        if (fds[2] >= 0 && p[2].revents)
            drain(&fds[2], err);
    }
    int status;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR)
            return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

static const char *member(json_object *object, const char *name)
{
    json_object *value = NULL;
    return json_object_object_get_ex(object, name, &value) ? json_object_get_string(value) : "";
}

static void serveFork(FCGX_Request *req)
{
    char id[256], dir[PATH_MAX], path[PATH_MAX];
    struct Buffer body = {0}, out = {0}, err = {0};
    json_object *list = NULL;
    if (enterTransaction(req, id, sizeof id, dir, sizeof dir) != 0 || readBody(req, &body) != 0)
        goto done;
    list = json_tokener_parse(body.data);
    json_object *params = NULL, *args = NULL, *input = NULL;
    if (!json_object_is_type(list, json_type_array) || json_object_array_length(list) < 1
        || !json_object_object_get_ex(json_object_array_get_idx(list, 0), "params", &params)) {
        fail(req, "bad command list");
        goto done;
    }
    snprintf(path, sizeof path, "%s/%s", utilityDir, member(params, "cmd"));
    json_object_object_get_ex(params, "args", &args);
    size_t argc = args ? json_object_array_length(args) : 0;
    char **argv = calloc(argc + 2, sizeof *argv);
    argv[0] = path;
    for (size_t i = 0; i < argc; ++i)
        argv[i + 1] = (char *)json_object_get_string(json_object_array_get_idx(args, i));
    json_object_object_get_ex(params, "input", &input);
    int code = runChild(argv, input ? json_object_get_string(input) : "",
                        input ? (size_t)json_object_get_string_len(input) : 0, &out, &err);
    free(argv);
    kvaReserve(&out, 0);
    kvaReserve(&err, 0);
    out.data[out.size] = err.data[err.size] = '\0';
    json_object *result = json_object_new_object();
    json_object_object_add(result, "output", json_object_new_string(out.data));
    json_object_object_add(result, "error", json_object_new_string(err.data));
    json_object_object_add(result, "code", json_object_new_int(code));
    json_object_object_add(result, "id", json_object_new_string(member(params, "id")));
    json_object *results = json_object_new_array();
    json_object_array_add(results, result);
    FCGX_PutS(header, req->out);
    size_t length;
    const char *text = json_object_to_json_string_length(results, JSON_C_TO_STRING_SPACED, &length);
    FCGX_PutStr(text, (int)length, req->out);
    json_object_put(results);
    leaveTransaction(req, id, dir);
done:
    json_object_put(list);
    free(body.data);
    free(out.data);
    free(err.data);
}

static void serveStream(FCGX_Request *req)
{
    char id[256], dir[PATH_MAX], file[256];
    static char block[1 << 16];
    if (enterTransaction(req, id, sizeof id, dir, sizeof dir) != 0)
        return;
    queryParam(req, "file", file, sizeof file);
    long expected = contentLength(req);
    int fd = open(file, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 || expected < 0) {
        fail(req, "create %s", file);
        return;
    }
    long stored = 0;
    int n;
    while ((n = FCGX_GetStr(block, sizeof block, req->in)) > 0) {
        for (int done = 0; done < n;) {
            ssize_t w = write(fd, block + done, (size_t)(n - done));
            if (w < 0 && errno != EINTR) {
                close(fd);
                fail(req, "write");
                return;
            }
            done += w > 0 ? (int)w : 0;
        }
        stored += n;
    }
    if (close(fd) != 0 || stored != expected) {
        fail(req, "stored %ld of %ld bytes", stored, expected);
        return;
    }
    if (appendLog(id, "stored") != 0) {
        fail(req, "log");
        return;
    }
    FCGX_PutS(header, req->out);
    FCGX_PutS("OK", req->out);
}

static void serveNoop(FCGX_Request *req)
{
    FCGX_PutS(header, req->out);
    FCGX_PutS("OK", req->out);
}

int main(int argc, char **argv)
{
    const char *mode = NULL, *socketPath = NULL;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (strcmp(argv[i], "--mode") == 0)
            mode = argv[i + 1];
        else if (strcmp(argv[i], "--socket") == 0)
            socketPath = argv[i + 1];
        else if (strcmp(argv[i], "--root") == 0)
            root = argv[i + 1];
        else if (strcmp(argv[i], "--utility-dir") == 0)
            utilityDir = argv[i + 1];
    }
    void (*serve)(FCGX_Request *) = NULL;
    if (mode && strcmp(mode, "noop") == 0)
        serve = serveNoop;
    else if (mode && strcmp(mode, "fs") == 0)
        serve = serveFs;
    else if (mode && strcmp(mode, "fork") == 0)
        serve = serveFork;
    else if (mode && strcmp(mode, "spawn") == 0) {
        serve = serveFork;
        useSpawn = 1;
    } else if (mode && strcmp(mode, "stream") == 0)
        serve = serveStream;
    if (!serve || !socketPath) {
        fprintf(stderr, "usage: %s --mode noop|fs|fork|spawn|stream --socket PATH [--root ROOT] [--utility-dir DIR]\n", argv[0]);
        return 2;
    }
    /* A client that goes away must not end the responder. */
    signal(SIGPIPE, SIG_IGN);
    if (FCGX_Init() != 0)
        return 1;
    unlink(socketPath);
    int listener = FCGX_OpenSocket(socketPath, 64);
    if (listener < 0 || chmod(socketPath, 0666) != 0) {
        perror(socketPath);
        return 1;
    }
    FCGX_Request req;
    FCGX_InitRequest(&req, listener, 0);
    while (FCGX_Accept_r(&req) >= 0) {
        serve(&req);
        FCGX_Finish_r(&req);
    }
    return 0;
}
