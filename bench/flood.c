/* bench/flood.sh's two clients, on 127.0.0.1:PORT.
 *
 * flood PORT SIZES SECONDS
 *   For SECONDS, at full speed: connect, send a request head that never ends
 *   (header lines of about 1 KiB, never a blank line), close, repeat. SIZES
 *   is one size in bytes, or several separated by commas that the heads take
 *   in turn. One connection at a time, blocking calls. Prints one line:
 *     conns=N full=N cut=N stalled=N unfinished=N failed=N bytes=N seconds=S
 *   full: the whole head was handed to the kernel before the close;
 *   cut: the server closed first (one with a smaller head limit may);
 *   stalled: the server took no byte for 1 s, and the head was dropped;
 *   unfinished: SECONDS ran out in the middle of the head;
 *   failed: connect failed (after which it waits 1 ms).
 *
 * probe PORT SECONDS INTERVAL_MS TIMEOUT_S
 *   Every INTERVAL_MS for SECONDS, opens a new connection, writes one
 *   GET /hello in one write once it is connected, and reads until the whole
 *   reply (head and Content-Length body) is in; then closes it. Probes start
 *   on the clock whether or not earlier ones have finished, so a stalled
 *   server cannot make the probe skip the probes it would have sent while
 *   stalled. After SECONDS, the probes in flight get TIMEOUT_S more.
 *   Prints one line per probe, in start order: its latency in microseconds,
 *   from connect() to the last byte of the reply, or "fail REASON". The last
 *   line is "# started=N answered=N failed=N".
 */
#define _GNU_SOURCE /* memmem */
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

static const char kRequest[] = "GET /hello HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

static struct sockaddr_in server;

static double now_s(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

static int usage(const char* prog) {
  fprintf(stderr,
          "usage: %s flood PORT SIZE[,SIZE...] SECONDS\n"
          "       %s probe PORT SECONDS INTERVAL_MS TIMEOUT_S\n",
          prog, prog);
  return 2;
}

/* ---- flood -------------------------------------------------------------- */

/* A head that starts like a request and never reaches its blank line. */
static char* make_head(size_t size) {
  char* head = malloc(size);
  if (!head) return NULL;
  static const char start[] = "GET /hello HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  size_t at = 0;
  for (size_t i = 0; i < sizeof start - 1 && at < size; i++) head[at++] = start[i];
  unsigned line = 0;
  while (at < size) {
    char name[32];
    int n = snprintf(name, sizeof name, "X-Fill-%u: ", line++);
    for (int i = 0; i < n && at < size; i++) head[at++] = name[i];
    for (int i = 0; i < 1000 && at < size; i++) head[at++] = 'a';
    if (at < size) head[at++] = '\r';
    if (at < size) head[at++] = '\n';
  }
  /* The last byte is never the end of a line, so no two line ends meet. */
  if (size > 0) head[size - 1] = 'a';
  return head;
}

enum sent { FULL, CUT, STALLED, UNFINISHED };

static enum sent send_head(int fd, const char* head, size_t size, double end,
                           unsigned long long* bytes) {
  size_t at = 0;
  while (at < size) {
    if (now_s() >= end) return UNFINISHED;
    ssize_t n = send(fd, head + at, size - at, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno == EAGAIN || errno == EWOULDBLOCK ? STALLED : CUT;
    }
    at += (size_t)n;
    *bytes += (unsigned long long)n;
  }
  return FULL;
}

enum { MAX_SIZES = 8 };

static int flood(const size_t* sizes, int count, double seconds) {
  char* heads[MAX_SIZES];
  for (int i = 0; i < count; i++) {
    heads[i] = make_head(sizes[i]);
    if (!heads[i]) {
      perror("malloc");
      return 1;
    }
  }
  int turn = 0;
  /* A server that stops reading must not hold the loop past its end. */
  const struct timeval send_timeout = {.tv_sec = 1, .tv_usec = 0};
  unsigned long long conns = 0, failed = 0, bytes = 0, by_outcome[4] = {0, 0, 0, 0};
  const double start = now_s(), end = start + seconds;
  while (now_s() < end) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      perror("socket");
      return 1;
    }
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &send_timeout, sizeof send_timeout);
    if (connect(fd, (struct sockaddr*)&server, sizeof server) < 0) {
      failed++;
      close(fd);
      usleep(1000);
      continue;
    }
    conns++;
    by_outcome[send_head(fd, heads[turn], sizes[turn], end, &bytes)]++;
    close(fd);
    turn = (turn + 1) % count;
  }
  printf(
      "conns=%llu full=%llu cut=%llu stalled=%llu unfinished=%llu failed=%llu bytes=%llu "
      "seconds=%.3f\n",
      conns, by_outcome[FULL], by_outcome[CUT], by_outcome[STALLED], by_outcome[UNFINISHED], failed,
      bytes, now_s() - start);
  for (int i = 0; i < count; i++) free(heads[i]);
  return 0;
}

/* ---- probe -------------------------------------------------------------- */

enum { MAX_PROBES = 1 << 20, MAX_IN_FLIGHT = 4096, REPLY_MAX = 4096 };

struct probe {
  int fd;
  int sent;
  double started;
  size_t got;
  char reply[REPLY_MAX];
};

/* Per started probe: latency in µs, or a negative failure code. */
enum {
  PENDING = -1,
  FAIL_CONNECT = -2,
  FAIL_IO = -3,
  FAIL_REPLY = -4,
  FAIL_TIMEOUT = -5,
  FAIL_BUSY = -6
};
static double* result;

static const char* fail_reason(double code) {
  switch ((int)code) {
    case FAIL_CONNECT:
      return "connect";
    case FAIL_IO:
      return "io";
    case FAIL_REPLY:
      return "reply";
    case FAIL_TIMEOUT:
      return "timeout";
    case FAIL_BUSY:
      return "too-many-in-flight";
    default:
      return "pending";
  }
}

/* 1 when the reply is complete and a 200, -1 when it is complete or cut and
 * not one, 0 when more is needed. */
static int reply_state(const struct probe* p, int eof) {
  const char* end = memmem(p->reply, p->got, "\r\n\r\n", 4);
  if (!end) return eof || p->got == REPLY_MAX ? -1 : 0;
  size_t head_len = (size_t)(end - p->reply) + 4;
  size_t length = 0;
  for (const char* line = memchr(p->reply, '\n', head_len); line && line < end;
       line = memchr(line + 1, '\n', (size_t)(end - line))) {
    if (strncasecmp(line + 1, "Content-Length:", 15) == 0)
      length = strtoul(line + 1 + 15, NULL, 10);
  }
  if (p->got < head_len + length) return eof ? -1 : 0;
  return strncmp(p->reply, "HTTP/1.1 200 ", 13) == 0 ? 1 : -1;
}

static struct probe* slots[MAX_IN_FLIGHT];
static size_t slot_probe[MAX_IN_FLIGHT];

static void finish(int ep, int slot, double code) {
  struct probe* p = slots[slot];
  epoll_ctl(ep, EPOLL_CTL_DEL, p->fd, NULL);
  close(p->fd);
  result[slot_probe[slot]] = code;
  free(p);
  slots[slot] = NULL;
}

static int start_probe(int ep, size_t index) {
  int slot = -1;
  for (int i = 0; i < MAX_IN_FLIGHT; i++)
    if (!slots[i]) {
      slot = i;
      break;
    }
  if (slot < 0) {
    result[index] = FAIL_BUSY;
    return 0;
  }
  struct probe* p = calloc(1, sizeof *p);
  if (!p) return -1;
  p->started = now_s();
  p->fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (p->fd < 0) {
    free(p);
    result[index] = FAIL_CONNECT;
    return 0;
  }
  int one = 1;
  setsockopt(p->fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (connect(p->fd, (struct sockaddr*)&server, sizeof server) < 0 && errno != EINPROGRESS) {
    close(p->fd);
    free(p);
    result[index] = FAIL_CONNECT;
    return 0;
  }
  slots[slot] = p;
  slot_probe[slot] = index;
  struct epoll_event ev = {.events = EPOLLOUT | EPOLLIN | EPOLLRDHUP, .data.u32 = (unsigned)slot};
  if (epoll_ctl(ep, EPOLL_CTL_ADD, p->fd, &ev) < 0) finish(ep, slot, FAIL_IO);
  return 0;
}

static void step(int ep, int slot, unsigned events) {
  struct probe* p = slots[slot];
  if (!p) return;
  if (!p->sent) {
    if (!(events & (EPOLLOUT | EPOLLERR | EPOLLHUP))) return;
    int err = 0;
    socklen_t len = sizeof err;
    getsockopt(p->fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err) {
      finish(ep, slot, FAIL_CONNECT);
      return;
    }
    /* The request is tiny: one write takes all of it or the probe fails. */
    if (send(p->fd, kRequest, sizeof kRequest - 1, MSG_NOSIGNAL) !=
        (ssize_t)(sizeof kRequest - 1)) {
      finish(ep, slot, FAIL_IO);
      return;
    }
    p->sent = 1;
    struct epoll_event ev = {.events = EPOLLIN | EPOLLRDHUP, .data.u32 = (unsigned)slot};
    epoll_ctl(ep, EPOLL_CTL_MOD, p->fd, &ev);
    return;
  }
  for (;;) {
    ssize_t n = recv(p->fd, p->reply + p->got, REPLY_MAX - p->got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;
      finish(ep, slot, FAIL_IO);
      return;
    }
    p->got += (size_t)n;
    int state = reply_state(p, n == 0);
    if (state == 1) {
      finish(ep, slot, (now_s() - p->started) * 1e6);
      return;
    }
    if (state < 0) {
      finish(ep, slot, FAIL_REPLY);
      return;
    }
    if (n == 0) return;
  }
}

static int in_flight(void) {
  int n = 0;
  for (int i = 0; i < MAX_IN_FLIGHT; i++) n += slots[i] != NULL;
  return n;
}

static int probe(double seconds, double interval_ms, double timeout_s) {
  size_t planned = (size_t)(seconds * 1000.0 / interval_ms) + 1;
  if (planned > MAX_PROBES) planned = MAX_PROBES;
  result = malloc(planned * sizeof *result);
  if (!result) {
    perror("malloc");
    return 1;
  }
  int ep = epoll_create1(EPOLL_CLOEXEC);
  if (ep < 0) {
    perror("epoll_create1");
    return 1;
  }
  const double start = now_s(), end = start + seconds;
  size_t started = 0;
  struct epoll_event events[256];
  for (;;) {
    double t = now_s();
    while (started < planned && t >= start + (double)started * interval_ms / 1000.0 && t < end) {
      result[started] = PENDING;
      if (start_probe(ep, started) < 0) {
        perror("calloc");
        return 1;
      }
      started++;
    }
    int sending = started < planned && t < end;
    if (!sending && (in_flight() == 0 || t >= end + timeout_s)) break;
    double next = sending ? start + (double)started * interval_ms / 1000.0 : end + timeout_s;
    int wait_ms = (int)((next - t) * 1000.0) + 1;
    int n = epoll_wait(ep, events, 256, wait_ms < 0 ? 0 : wait_ms);
    if (n < 0 && errno != EINTR) {
      perror("epoll_wait");
      return 1;
    }
    for (int i = 0; i < n; i++) step(ep, (int)events[i].data.u32, events[i].events);
  }
  for (int i = 0; i < MAX_IN_FLIGHT; i++)
    if (slots[i]) finish(ep, i, FAIL_TIMEOUT);
  close(ep);
  size_t answered = 0, failed = 0;
  for (size_t i = 0; i < started; i++) {
    if (result[i] >= 0) {
      printf("%.0f\n", result[i]);
      answered++;
    } else {
      printf("fail %s\n", fail_reason(result[i]));
      failed++;
    }
  }
  printf("# started=%zu answered=%zu failed=%zu\n", started, answered, failed);
  free(result);
  return 0;
}

int main(int argc, char** argv) {
  if (argc < 2) return usage(argv[0]);
  int is_flood = strcmp(argv[1], "flood") == 0, is_probe = strcmp(argv[1], "probe") == 0;
  if (!(is_flood && argc == 5) && !(is_probe && argc == 6)) return usage(argv[0]);
  int port = atoi(argv[2]);
  if (port <= 0 || port > 65535) return usage(argv[0]);
  server.sin_family = AF_INET;
  server.sin_port = htons((unsigned short)port);
  server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  setvbuf(stdout, NULL, _IOFBF, 1 << 16);
  if (is_flood) {
    size_t sizes[MAX_SIZES];
    int count = 0;
    for (const char* at = argv[3]; count < MAX_SIZES; at++) {
      long size = strtol(at, (char**)&at, 10);
      if (size <= 0) return usage(argv[0]);
      sizes[count++] = (size_t)size;
      if (*at != ',') break;
    }
    double seconds = atof(argv[4]);
    if (seconds <= 0) return usage(argv[0]);
    return flood(sizes, count, seconds);
  }
  double seconds = atof(argv[3]), interval_ms = atof(argv[4]), timeout_s = atof(argv[5]);
  if (seconds <= 0 || interval_ms <= 0 || timeout_s < 0) return usage(argv[0]);
  return probe(seconds, interval_ms, timeout_s);
}
