/* The no-parse baseline, bench/compare.sh's floor: what serving GET /hello
 * over loopback costs when nothing is parsed. One thread, one epoll set. Every
 * request is taken to end at the first blank line ("\r\n\r\n", which may be
 * split across reads) and gets the same reply bytes, read once at start.
 * Replies to the requests found in one read leave in one send.
 *
 * Usage: noparse PORT REPLY_FILE [close]
 *   close: the connection is closed right after the reply to its first
 *          request (the reply file should then say "Connection: close").
 */
#define _GNU_SOURCE /* accept4 */
#include <errno.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

enum { MAX_FD = 1 << 20, READ_SIZE = 64 * 1024, BATCH = 256, EVENTS = 256 };

/* Per descriptor: how many bytes of "\r\n\r\n" the input has matched so far. */
static unsigned char matched[MAX_FD];
static char in[READ_SIZE];

static char* reply;      /* BATCH copies of the reply, back to back */
static size_t reply_len; /* one copy */

static int fail(const char* what) {
  perror(what);
  return 1;
}

static int load_reply(const char* path) {
  FILE* f = fopen(path, "rb");
  if (!f) return fail(path);
  char one[64 * 1024];
  reply_len = fread(one, 1, sizeof one, f);
  int bad = ferror(f) || !feof(f) || reply_len == 0;
  fclose(f);
  if (bad) {
    fprintf(stderr, "%s: unreadable, empty or over %zu bytes\n", path, sizeof one);
    return 1;
  }
  reply = malloc(reply_len * BATCH);
  if (!reply) return fail("malloc");
  for (int i = 0; i < BATCH; i++) memcpy(reply + (size_t)i * reply_len, one, reply_len);
  return 0;
}

/* Counts the request ends in buf, carrying a partly matched one in *state. */
static size_t count_ends(const char* buf, size_t len, unsigned char* state) {
  static const char end[] = "\r\n\r\n";
  size_t ends = 0;
  unsigned s = *state;
  for (size_t i = 0; i < len; i++) {
    if (buf[i] == end[s]) {
      if (++s == 4) {
        ends++;
        s = 0;
      }
    } else {
      s = buf[i] == '\r'; /* a stray '\r' may still start the terminator */
    }
  }
  *state = (unsigned char)s;
  return ends;
}

/* Sends n replies; 0 when all left. A full socket buffer is treated as an
 * error and the caller closes the connection: the load generator always reads,
 * so this does not happen in a benchmark, and a server that stores
 * unsent output would no longer be the bare minimum it stands for. */
static int send_replies(int fd, size_t n) {
  while (n > 0) {
    size_t k = n < BATCH ? n : BATCH;
    size_t want = k * reply_len;
    ssize_t sent;
    do {
      sent = send(fd, reply, want, MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    if (sent < 0 || (size_t)sent != want) return -1;
    n -= k;
  }
  return 0;
}

static void accept_all(int lfd, int ep) {
  for (;;) {
    int fd = accept4(lfd, NULL, NULL, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return; /* EAGAIN: drained; anything else: retried on the next event */
    }
    struct epoll_event ev = {.events = EPOLLIN, .data.fd = fd};
    if (fd >= MAX_FD || epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev) < 0) {
      close(fd);
      continue;
    }
    matched[fd] = 0;
  }
}

/* Reads once (level-triggered: more input brings another event) and answers
 * every request completed by it. Returns 0 to keep the connection. */
static int serve(int fd, int close_after_first) {
  ssize_t got;
  do {
    got = read(fd, in, sizeof in);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
  if (got == 0) return -1;
  size_t n = count_ends(in, (size_t)got, &matched[fd]);
  if (n == 0) return 0;
  if (close_after_first) {
    send_replies(fd, 1);
    return -1;
  }
  return send_replies(fd, n);
}

int main(int argc, char** argv) {
  if (argc < 3 || argc > 4 || (argc == 4 && strcmp(argv[3], "close") != 0)) {
    fprintf(stderr, "usage: %s PORT REPLY_FILE [close]\n", argv[0]);
    return 2;
  }
  int close_after_first = argc == 4;
  if (load_reply(argv[2]) != 0) return 1;

  int lfd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (lfd < 0) return fail("socket");
  int one = 1;
  setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  struct sockaddr_in addr = {.sin_family = AF_INET,
                             .sin_port = htons((unsigned short)atoi(argv[1])),
                             .sin_addr.s_addr = htonl(INADDR_LOOPBACK)};
  if (bind(lfd, (struct sockaddr*)&addr, sizeof addr) < 0) return fail("bind");
  if (listen(lfd, 4096) < 0) return fail("listen");

  int ep = epoll_create1(EPOLL_CLOEXEC);
  if (ep < 0) return fail("epoll_create1");
  struct epoll_event lev = {.events = EPOLLIN, .data.fd = lfd};
  if (epoll_ctl(ep, EPOLL_CTL_ADD, lfd, &lev) < 0) return fail("epoll_ctl");

  struct epoll_event events[EVENTS];
  for (;;) {
    int n = epoll_wait(ep, events, EVENTS, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("epoll_wait");
    }
    for (int i = 0; i < n; i++) {
      int fd = events[i].data.fd;
      if (fd == lfd)
        accept_all(lfd, ep);
      else if (serve(fd, close_after_first) != 0)
        close(fd); /* also leaves the epoll set: the descriptor is not shared */
    }
  }
}
