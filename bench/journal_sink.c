/* Stands in for journald where the bench runs without one: binds a datagram
 * socket at PATH, takes every entry the agent sends and counts them; at
 * SIGTERM it writes "entries=N" to COUNT-FILE and ends. What the agent pays
 * for an entry (building it, the sendmsg) is the same as with journald.
 *
 *   bench_journal_sink PATH COUNT-FILE
 */
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

static volatile sig_atomic_t stopping = 0;

static void on_term(int signal_number) {
  (void)signal_number;
  stopping = 1;
}

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: bench_journal_sink PATH COUNT-FILE\n");
    return 2;
  }
  struct sockaddr_un address;
  memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  if (strlen(argv[1]) >= sizeof address.sun_path) {
    fprintf(stderr, "bench_journal_sink: path too long\n");
    return 1;
  }
  strcpy(address.sun_path, argv[1]);
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  unlink(argv[1]);
  if (fd < 0 || bind(fd, (struct sockaddr*)&address, sizeof address) != 0 || chmod(argv[1], 0666) != 0) {
    perror("bench_journal_sink: bind");
    return 1;
  }
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_handler = on_term;
  sigaction(SIGTERM, &action, NULL);
  /* Large entries come with their data in a memfd; this sink only counts. */
  static char buffer[1 << 17];
  char control[CMSG_SPACE(sizeof(int) * 8)];
  unsigned long entries = 0;
  while (!stopping) {
    struct iovec part = {buffer, sizeof buffer};
    struct msghdr message;
    memset(&message, 0, sizeof message);
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t got = recvmsg(fd, &message, MSG_CMSG_CLOEXEC);
    if (got < 0) {
      if (errno == EINTR) continue;
      perror("bench_journal_sink: recvmsg");
      return 1;
    }
    for (struct cmsghdr* header = CMSG_FIRSTHDR(&message); header != NULL; header = CMSG_NXTHDR(&message, header)) {
      if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_RIGHTS) {
        int passed;
        memcpy(&passed, CMSG_DATA(header), sizeof passed);
        close(passed);
      }
    }
    ++entries;
  }
  FILE* out = fopen(argv[2], "w");
  if (out == NULL || fprintf(out, "entries=%lu\n", entries) < 0 || fclose(out) != 0) {
    perror("bench_journal_sink: count file");
    return 1;
  }
  return 0;
}
