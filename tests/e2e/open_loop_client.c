/* An open-loop HTTPS client: requests start at a fixed rate whether or not
 * earlier ones have been answered, each on a new TLS connection with a client
 * certificate, each with a deadline, and every answer is compared with the
 * expected status and body byte for byte. It runs until SIGTERM or SIGINT,
 * then stops starting requests, waits for the ones in flight (each at most
 * until its deadline) and prints
 *   sent=N ok=N failed=N
 * followed by one line per failed request:
 *   failed #N at +S.sss s: REASON
 * The exit status is 0 when every request was answered as expected, 1 when
 * any failed, 2 on a usage or set-up error.
 *
 * Usage: e2e_open_loop --port PORT --ca FILE --cert FILE --key FILE
 *          --path PATH_AND_QUERY --expect-status CODE --expect-body TEXT
 *          [--host ADDRESS] [--server-name NAME] [--rate PER_SECOND]
 *          [--deadline SECONDS] [--started-file FILE]
 * PATH_AND_QUERY may hold %N, replaced by the request's number, so that each
 * request can have a transaction of its own. --started-file is written once
 * the first request has been answered as expected. */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

/* MAX_IN_FLIGHT caps the request threads alive at once, and sendAtRate counts a request over it as
   failed instead of starting it. MAX_ANSWER is each thread's answer buffer, 1 MiB; readAnswer
   fails a request once it fills. MAX_FAILURES_SHOWN is the size of the failures array: later
   failures are counted but not stored. */
enum { MAX_IN_FLIGHT = 4096, MAX_ANSWER = 1 << 20, MAX_FAILURES_SHOWN = 50 };

/* Filled once by parseArguments before any thread starts, and only read afterwards, so the request
   threads read it without taking the lock. */
struct Settings {
    const char *host;
    int port;
    const char *serverName;
    const char *path;
    int expectStatus;
    const char *expectBody;
    double rate;
    double deadline;
    const char *startedFile;
};

/* One stored failure: startedAt is in seconds since origin, and finish cuts reason to 199 bytes. */
struct Outcome {
    unsigned long number;
    double startedAt;
    char reason[200];
};

static struct Settings settings = {"127.0.0.1", 0, "localhost", NULL, 0, NULL, 50.0, 10.0, NULL};
/* Made once by makeContext before the first thread, then shared by every request thread. */
static SSL_CTX *context;
/* Request N is due at origin + N / rate, and every reported start time is measured from here. */
static struct timespec origin;
/* Only set by onStop; sendAtRate polls it between sleeps. */
static volatile sig_atomic_t stopRequested;

/* Guards inFlight, okCount, failedCount, startedWritten and failures. allDone is broadcast when
   inFlight reaches zero, and main waits on it. */
static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t allDone = PTHREAD_COND_INITIALIZER;
static unsigned long inFlight, okCount, failedCount;
static int startedWritten;
static struct Outcome failures[MAX_FAILURES_SHOWN];

/* Usage and set-up errors both end here with exit status 2. */
static void usage(const char *why)
{
    fprintf(stderr, "e2e_open_loop: %s\n", why);
    exit(2);
}

/* Seconds on the monotonic clock. A negative nanosecond difference is absorbed by the sum: from
   5.9 s to 7.1 s gives 2 + (−0.8) = 1.2. */
static double secondsSince(const struct timespec *start)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (double)(now.tv_sec - start->tv_sec) + (double)(now.tv_nsec - start->tv_nsec) / 1e9;
}

/* Only stores the flag. The sleep in sendAtRate returns EINTR, and its loop then sees the flag. */
static void onStop(int signalNumber)
{
    (void)signalNumber;
    stopRequested = 1;
}

/* Runs under the lock, because finish calls it, so the file is tried only once. The flag is set
   before fopen, so a failed fopen is never retried. The file is created empty. */
static void markStarted(void)
{
    if (!settings.startedFile || startedWritten)
        return;
    startedWritten = 1;
    FILE *file = fopen(settings.startedFile, "w");
    if (file)
        fclose(file);
}

/* Each increment of inFlight is paired with exactly one call here: from runRequest, or from launch
   or sendAtRate when no thread ran. That pairing lets main's wait end. */
static void finish(unsigned long number, double startedAt, const char *reason)
{
    pthread_mutex_lock(&lock);
    /* Only the first MAX_FAILURES_SHOWN failures keep their details; failedCount still counts
       every one. */
    if (reason) {
        if (failedCount < MAX_FAILURES_SHOWN) {
            struct Outcome *outcome = &failures[failedCount];
            outcome->number = number;
            outcome->startedAt = startedAt;
            snprintf(outcome->reason, sizeof outcome->reason, "%s", reason);
        }
        ++failedCount;
    } else {
        ++okCount;
        markStarted();
    }
    /* inFlight may also reach zero while sendAtRate is still running. main waits only after
       sendAtRate returns, so that broadcast wakes nobody. */
    if (--inFlight == 0)
        pthread_cond_broadcast(&allDone);
    pthread_mutex_unlock(&lock);
}

/* Socket timeouts bound connect, every read and every write by what is left
 * of the request's deadline. */
static int applyDeadline(int fd, const struct timespec *start)
{
    /* Called again before each step, so the timeout shrinks as time passes. With a deadline of 10
       and 9.25 s gone, 0.75 s is left, which becomes tv_sec 0 and tv_usec 750000. */
    double left = settings.deadline - secondsSince(start);
    if (left <= 0)
        return -1;
    struct timeval timeout = {(time_t)left, (suseconds_t)((left - (double)(time_t)left) * 1e6)};
    /* A zero timeval means no timeout at all for these socket options, so a remainder that rounds
       down to zero is raised to 1 µs. */
    if (timeout.tv_sec == 0 && timeout.tv_usec == 0)
        timeout.tv_usec = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) != 0 ||
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout) != 0)
        return -1;
    return 0;
}

/* Formats a failure reason into the caller's buffer, cutting it at the buffer's size. */
static void describe(char *reason, size_t size, const char *format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    vsnprintf(reason, size, format, arguments);
    va_end(arguments);
}

/* Each %N becomes the request's number: path "/x?transactionId=t%N" for request 17 gives
   "/x?transactionId=t17". The used + 32 bound keeps room for up to 20 digits and the terminator,
   and a longer path is cut. */
static void requestLine(char *line, size_t size, unsigned long number)
{
    char path[2048];
    size_t used = 0;
    for (const char *p = settings.path; *p && used + 32 < sizeof path; ++p) {
        if (p[0] == '%' && p[1] == 'N') {
            /* At least 32 bytes remain at this point, so snprintf writes the whole number and its
               return value is the count actually added. */
            used += (size_t)snprintf(path + used, sizeof path - used, "%lu", number);
            ++p;
        } else {
            path[used++] = *p;
        }
    }
    path[used] = '\0';
    snprintf(line, size, "POST %s HTTP/1.0\r\nHost: %s\r\nContent-Length: 0\r\n\r\n", path, settings.serverName);
}

/* The whole answer up to the end of the connection (HTTP/1.0: no chunks). */
static int readAnswer(SSL *tls, int fd, const struct timespec *start, char *answer, size_t *length,
                      char *reason, size_t reasonSize)
{
    *length = 0;
    /* Each pass shrinks the socket timeout to what is left of the request's deadline, and then
       reads whatever arrives. */
    for (;;) {
        if (applyDeadline(fd, start) != 0) {
            describe(reason, reasonSize, "no complete answer within %.1f s", settings.deadline);
            return -1;
        }
        /* The buffer is full but the connection has not ended. Failing here keeps the next read
           from being asked for zero bytes. */
        if (*length >= MAX_ANSWER) {
            describe(reason, reasonSize, "answer longer than %d bytes", MAX_ANSWER);
            return -1;
        }
        size_t got = 0;
        /* Cleared so that the branches below can tell a socket timeout or system error from a
           failure that only OpenSSL's error queue records. */
        errno = 0;
        if (SSL_read_ex(tls, answer + *length, MAX_ANSWER - *length, &got) == 1) {
            *length += got;
            continue;
        }
        int error = SSL_get_error(tls, 0);
        /* The server sent a TLS close: the answer is complete. */
        if (error == SSL_ERROR_ZERO_RETURN)
            return 0;
        /* A bare end of the connection after some bytes also ends the answer. With no bytes at all
           it falls through and counts as a failure. */
        if (error == SSL_ERROR_SYSCALL && errno == 0 && *length > 0)
            return 0;
        /* EAGAIN here comes from the receive timeout that applyDeadline set, so the deadline ran
           out in the middle of the answer. */
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            describe(reason, reasonSize, "no complete answer within %.1f s (%zu bytes so far)", settings.deadline,
                     *length);
        else
            describe(reason, reasonSize, "reading the answer failed after %zu bytes: %s", *length,
                     errno ? strerror(errno) : ERR_reason_error_string(ERR_peek_last_error()));
        return -1;
    }
}

/* "HTTP/1.1 200 OK" yields 200. Twelve bytes is the shortest "HTTP/1.x NNN". The body starts after
   the first blank line and must equal expectBody in both length and bytes. */
static int checkAnswer(const char *answer, size_t length, char *reason, size_t reasonSize)
{
    int status = 0;
    if (length < 12 || sscanf(answer, "HTTP/1.%*d %d", &status) != 1) {
        describe(reason, reasonSize, "no HTTP status line in %zu bytes", length);
        return -1;
    }
    const char *body = memmem(answer, length, "\r\n\r\n", 4);
    if (!body) {
        describe(reason, reasonSize, "status %d without the end of the headers", status);
        return -1;
    }
    body += 4;
    size_t bodyLength = length - (size_t)(body - answer);
    size_t expectedLength = strlen(settings.expectBody);
    if (status != settings.expectStatus || bodyLength != expectedLength ||
        memcmp(body, settings.expectBody, expectedLength) != 0) {
        /* Up to 80 bytes of the body, with every byte outside printable ASCII shown as '.', so the
           failure report stays on one line. */
        char excerpt[81];
        size_t shown = bodyLength < sizeof excerpt - 1 ? bodyLength : sizeof excerpt - 1;
        for (size_t i = 0; i < shown; ++i)
            excerpt[i] = body[i] >= 0x20 && body[i] < 0x7f ? body[i] : '.';
        excerpt[shown] = '\0';
        describe(reason, reasonSize, "status %d, %zu bytes of body: %s", status, bodyLength, excerpt);
        return -1;
    }
    return 0;
}

/* One request on a fresh connection: socket, connect, TLS handshake, write, read, check. Returns 0
   only when the answer matches. Every exit after the socket goes through done, which frees the TLS
   object and closes the descriptor. */
static int exchange(unsigned long number, const struct timespec *start, char *answer, char *reason,
                    size_t reasonSize)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        describe(reason, reasonSize, "socket: %s", strerror(errno));
        return -1;
    }
    int result = -1;
    SSL *tls = NULL;
    struct sockaddr_in address = {.sin_family = AF_INET, .sin_port = htons((uint16_t)settings.port)};
    /* parseArguments has already checked that host parses as IPv4. */
    inet_pton(AF_INET, settings.host, &address.sin_addr);
    if (applyDeadline(fd, start) != 0) {
        describe(reason, reasonSize, "deadline passed before connecting");
        goto done;
    }
    while (connect(fd, (struct sockaddr *)&address, sizeof address) != 0) {
        if (errno == EINTR)
            continue;
        describe(reason, reasonSize, "connect: %s", strerror(errno));
        goto done;
    }
    tls = SSL_new(context);
    /* The first call sends serverName as SNI. The second makes certificate checking
       (SSL_VERIFY_PEER from makeContext) also require that the server's certificate names
       serverName. */
    if (!tls || SSL_set_fd(tls, fd) != 1 || SSL_set_tlsext_host_name(tls, settings.serverName) != 1 ||
        SSL_set1_host(tls, settings.serverName) != 1) {
        describe(reason, reasonSize, "TLS set-up failed");
        goto done;
    }
    /* Cleared so that the report uses a system error when one occurred, and otherwise the last
       OpenSSL error. */
    errno = 0;
    if (SSL_connect(tls) != 1) {
        describe(reason, reasonSize, "TLS handshake failed: %s",
                 errno ? strerror(errno) : ERR_reason_error_string(ERR_peek_last_error()));
        goto done;
    }
    /* Room for a path cut below 2048 bytes plus the fixed request text. snprintf in requestLine
       cuts anything longer, such as a very long server name. */
    char line[2300];
    requestLine(line, sizeof line, number);
    size_t written = 0;
    if (applyDeadline(fd, start) != 0 || SSL_write_ex(tls, line, strlen(line), &written) != 1) {
        describe(reason, reasonSize, "sending the request failed");
        goto done;
    }
    size_t length = 0;
    if (readAnswer(tls, fd, start, answer, &length, reason, reasonSize) != 0)
        goto done;
    /* Reached only after a complete answer; checkAnswer's result is what the request reports. */
    result = checkAnswer(answer, length, reason, reasonSize);
done:
    if (tls)
        SSL_free(tls);
    close(fd);
    return result;
}

/* Allocated by launch and handed to the thread, which copies it and frees it. */
struct Job {
    unsigned long number;
    struct timespec start;
};

/* The 1 MiB answer buffer goes on the heap, not on the thread's 256 KiB stack. */
static void *runRequest(void *argument)
{
    struct Job job = *(struct Job *)argument;
    free(argument);
    char *answer = malloc(MAX_ANSWER);
    /* Preset so that a failed allocation of the answer buffer still has a reason to report. */
    char reason[200] = "out of memory";
    int result = answer ? exchange(job.number, &job.start, answer, reason, sizeof reason) : -1;
    free(answer);
    /* The thread's OpenSSL state goes now: once the last request is counted,
     * main may end the process before a detached thread has finished. */
    OPENSSL_thread_stop();
    /* Start time relative to origin: origin 100.5 s and start 102.25 s give 1.75, printed as
       "+1.750 s". */
    double startedAt = (double)(job.start.tv_sec - origin.tv_sec) + (double)(job.start.tv_nsec - origin.tv_nsec) / 1e9;
    finish(job.number, startedAt, result == 0 ? NULL : reason);
    return NULL;
}

/* inFlight is raised before the thread can exist, so its finish can never bring the counter to
   zero ahead of time. Threads are detached and never joined; main waits on the counter instead. */
static void launch(unsigned long number)
{
    struct Job *job = malloc(sizeof *job);
    pthread_mutex_lock(&lock);
    ++inFlight;
    pthread_mutex_unlock(&lock);
    if (!job) {
        finish(number, secondsSince(&origin), "out of memory");
        return;
    }
    job->number = number;
    /* The deadline counts from this moment, not from the time the request was due. */
    clock_gettime(CLOCK_MONOTONIC, &job->start);
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    /* 256 KiB stacks keep up to MAX_IN_FLIGHT threads within reasonable address space. */
    pthread_attr_setstacksize(&attributes, 256 * 1024);
    pthread_t thread;
    int error = pthread_create(&thread, &attributes, runRequest, job);
    pthread_attr_destroy(&attributes);
    if (error != 0) {
        free(job);
        finish(number, secondsSince(&origin), "no thread for the request");
    }
}

/* (a > b) − (a < b) gives −1, 0 or 1 without subtracting two unsigned values. */
static int byNumber(const void *left, const void *right)
{
    unsigned long a = ((const struct Outcome *)left)->number, b = ((const struct Outcome *)right)->number;
    return (a > b) - (a < b);
}

/* Options come in pairs in any order, and a repeated option's last value wins. atoi and atof give
   0 on junk, which the positivity checks below reject. */
static void parseArguments(int argc, char **argv, const char **ca, const char **cert, const char **key)
{
    for (int i = 1; i < argc; ++i) {
        const char *name = argv[i];
        if (i + 1 >= argc)
            usage("every option takes a value");
        const char *value = argv[++i];
        if (strcmp(name, "--host") == 0)
            settings.host = value;
        else if (strcmp(name, "--port") == 0)
            settings.port = atoi(value);
        else if (strcmp(name, "--server-name") == 0)
            settings.serverName = value;
        else if (strcmp(name, "--path") == 0)
            settings.path = value;
        else if (strcmp(name, "--expect-status") == 0)
            settings.expectStatus = atoi(value);
        else if (strcmp(name, "--expect-body") == 0)
            settings.expectBody = value;
        else if (strcmp(name, "--rate") == 0)
            settings.rate = atof(value);
        else if (strcmp(name, "--deadline") == 0)
            settings.deadline = atof(value);
        else if (strcmp(name, "--started-file") == 0)
            settings.startedFile = value;
        else if (strcmp(name, "--ca") == 0)
            *ca = value;
        else if (strcmp(name, "--cert") == 0)
            *cert = value;
        else if (strcmp(name, "--key") == 0)
            *key = value;
        else
            usage("unknown option");
    }
    /* main starts ca, cert and key as NULL, so *ca being NULL means --ca was never given. */
    if (settings.port <= 0 || settings.port > 65535 || !settings.path || !settings.expectBody ||
        settings.expectStatus <= 0 || settings.rate <= 0 || settings.deadline <= 0 || !*ca || !*cert || !*key)
        usage("needs --port, --path, --expect-status, --expect-body, --ca, --cert and --key");
    struct in_addr probe;
    /* Only a numeric IPv4 address is accepted; host names are refused. */
    if (inet_pton(AF_INET, settings.host, &probe) != 1)
        usage("--host takes an IPv4 address");
}

/* Any failure to load the CA, the chain or the key prints OpenSSL's errors and exits with status
   2. */
static void makeContext(const char *ca, const char *cert, const char *key)
{
    context = SSL_CTX_new(TLS_client_method());
    if (!context || SSL_CTX_load_verify_locations(context, ca, NULL) != 1 ||
        SSL_CTX_use_certificate_chain_file(context, cert) != 1 ||
        SSL_CTX_use_PrivateKey_file(context, key, SSL_FILETYPE_PEM) != 1) {
        ERR_print_errors_fp(stderr);
        usage("the certificates cannot be loaded");
    }
    /* The handshake fails unless the server's chain leads to the given CA. */
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER, NULL);
    /* No session is kept for reuse, so each request does a full handshake. */
    SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_OFF);
    /* nginx may close after the answer without a TLS close; the exact body
     * check still catches a cut answer. */
    SSL_CTX_set_options(context, SSL_OP_IGNORE_UNEXPECTED_EOF);
}

/* sa_flags stays 0 (no SA_RESTART). With SIGPIPE ignored, a write to a closed connection returns
   an error instead of ending the process. */
static void installSignals(void)
{
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = onStop;
    sigemptyset(&action.sa_mask);
    sigaction(SIGTERM, &action, NULL);
    sigaction(SIGINT, &action, NULL);
    signal(SIGPIPE, SIG_IGN);
}

/* Request N starts at origin + N / rate, however long the earlier ones take. */
static void sendAtRate(void)
{
    /* At rate 50 the period is 0.02 s, so request 75 is due at 1.5 s: tv_sec + 1 and tv_nsec +
       500000000, then carried below if it reaches a second. */
    double period = 1.0 / settings.rate;
    for (unsigned long number = 0; !stopRequested; ++number) {
        double due = (double)number * period;
        struct timespec at = origin;
        at.tv_sec += (time_t)due;
        at.tv_nsec += (long)((due - (double)(time_t)due) * 1e9);
        if (at.tv_nsec >= 1000000000L) {
            at.tv_sec += 1;
            at.tv_nsec -= 1000000000L;
        }
        /* The sleep is to an absolute time, so delays do not accumulate: when the loop falls
           behind, it returns at once and the overdue requests start back to back. */
        while (!stopRequested && clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, NULL) == EINTR) {
        }
        if (stopRequested)
            break;
        pthread_mutex_lock(&lock);
        unsigned long busy = inFlight;
        pthread_mutex_unlock(&lock);
        /* Over the cap, the request fails without a thread, and its due time serves as the start
           time. inFlight is raised first because finish lowers it. */
        if (busy >= MAX_IN_FLIGHT) {
            pthread_mutex_lock(&lock);
            ++inFlight;
            pthread_mutex_unlock(&lock);
            finish(number, due, "too many requests in flight");
            continue;
        }
        launch(number);
    }
}

/* Order matters: the settings and TLS context must be complete before origin is taken and the
   first thread starts. */
int main(int argc, char **argv)
{
    const char *ca = NULL, *cert = NULL, *key = NULL;
    parseArguments(argc, argv, &ca, &cert, &key);
    makeContext(ca, cert, key);
    installSignals();
    clock_gettime(CLOCK_MONOTONIC, &origin);
    sendAtRate();

    /* Once sendAtRate has returned, nothing launches, so inFlight only falls. pthread_cond_wait
       releases the lock while it waits. */
    pthread_mutex_lock(&lock);
    while (inFlight > 0)
        pthread_cond_wait(&allDone, &lock);
    unsigned long failed = failedCount;
    /* Threads finish out of order; the stored failures are printed by request number. */
    qsort(failures, failed < MAX_FAILURES_SHOWN ? failed : MAX_FAILURES_SHOWN, sizeof failures[0], byNumber);
    /* sent counts requests that finished, including those refused for the in-flight cap. */
    printf("sent=%lu ok=%lu failed=%lu\n", okCount + failedCount, okCount, failedCount);
    for (unsigned long i = 0; i < failed && i < MAX_FAILURES_SHOWN; ++i)
        printf("failed #%lu at +%.3f s: %s\n", failures[i].number, failures[i].startedAt, failures[i].reason);
    pthread_mutex_unlock(&lock);
    /* 0 when every request matched and 1 otherwise; status 2 only comes from usage. */
    return failed == 0 ? 0 : 1;
}
