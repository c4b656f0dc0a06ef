/* The floor of what the function has to do, to measure it against: the system
 * calls that no implementation can avoid, nothing else.
 *
 * It listens on 127.0.0.1 at _LAMBDA_SERVER_PORT and serves one connection at
 * a time. For each request (HTTP/1.1 with a Content-Length body) it writes a
 * log line to standard error, sends one fixed StartExecution request over a
 * kept connection to AWS_ENDPOINT_URL_SFN ("http://IPV4:PORT" only), reads the
 * reply, writes a second log line and sends a fixed answer. A connection to
 * the endpoint that fails is opened anew once per request. Requests over 64 kB
 * are not served. */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

static const char kStartExecution[] =
    "POST / HTTP/1.1\r\n"
    "Host: states.us-east-1.amazonaws.com\r\n"
    "Content-Type: application/x-amz-json-1.0\r\n"
    "X-Amz-Target: AWSStepFunctions.StartExecution\r\n"
    "Content-Length: 90\r\n"
    "\r\n"
    "{\"input\":\"{}\",\"stateMachineArn\":\"arn:aws:states:us-east-1:123456789012:stateMachine:demo\"}";

static const char kAnswer[] =
    "HTTP/1.1 200 OK\r\n"
    "Content-Type: application/json\r\n"
    "Content-Length: 45\r\n"
    "\r\n"
    "{\"statusCode\":200,\"headers\":null,\"body\":\"{}\"}";

static char buffer[64 * 1024];

/* Reads one HTTP message with a Content-Length body (or none) from fd; its
 * length, or -1 when the peer closed or the message does not fit. */
static long read_message(int fd) {
  long have = 0;
  for (;;) {
    buffer[have] = '\0';
    char* end = strstr(buffer, "\r\n\r\n");
    if (end != NULL) {
      long want = end + 4 - buffer;
      for (char* p = buffer; (p = strchr(p, '\n')) != NULL && p < end;) {
        ++p;
        if (strncasecmp(p, "content-length:", 15) == 0) want += atol(p + 15);
      }
      if (want >= (long)sizeof buffer) return -1;
      if (have >= want) return want;
    }
    if (have + 1 >= (long)sizeof buffer) return -1;
    ssize_t n = read(fd, buffer + have, sizeof buffer - 1 - (size_t)have);
    if (n <= 0) return -1;
    have += n;
  }
}

static int write_all(int fd, const char* text, size_t size) {
  while (size > 0) {
    ssize_t n = write(fd, text, size);
    if (n <= 0) return -1;
    text += n;
    size -= (size_t)n;
  }
  return 0;
}

static void log_line(const char* message, const char* arg) {
  char line[512];
  time_t now = time(NULL);
  struct tm local;
  localtime_r(&now, &local);
  size_t n = strftime(line, sizeof line, "%Y/%m/%d %H:%M:%S ", &local);
  int more = snprintf(line + n, sizeof line - n, "%s%s\n", message, arg);
  if (more > 0) write_all(2, line, n + (size_t)more < sizeof line ? n + (size_t)more : n);
}

static int connect_to(const struct sockaddr_in* addr) {
  int one = 1;
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd >= 0 && connect(fd, (const struct sockaddr*)addr, sizeof *addr) == 0) {
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
  }
  if (fd >= 0) close(fd);
  return -1;
}

int main(void) {
  const char* port = getenv("_LAMBDA_SERVER_PORT");
  const char* endpoint = getenv("AWS_ENDPOINT_URL_SFN");
  const char* name = getenv("AWS_LAMBDA_FUNCTION_NAME");
  char host[64] = "";
  unsigned endpoint_port = 0;
  if (port == NULL || endpoint == NULL ||
      sscanf(endpoint, "http://%63[0-9.]:%u", host, &endpoint_port) != 2) {
    fputs("floor_function: set _LAMBDA_SERVER_PORT and AWS_ENDPOINT_URL_SFN=http://IPV4:PORT\n",
          stderr);
    return 2;
  }
  struct sockaddr_in sfn = {.sin_family = AF_INET, .sin_port = htons((unsigned short)endpoint_port)};
  inet_pton(AF_INET, host, &sfn.sin_addr);
  struct sockaddr_in addr = {.sin_family = AF_INET,
                             .sin_port = htons((unsigned short)atoi(port)),
                             .sin_addr.s_addr = htonl(INADDR_LOOPBACK)};
  int one = 1;
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  if (listener < 0 || setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
      bind(listener, (struct sockaddr*)&addr, sizeof addr) != 0 ||
      listen(listener, SOMAXCONN) != 0) {
    perror("floor_function: listen");
    return 1;
  }
  int upstream = -1;
  for (;;) {
    int client = accept(listener, NULL, NULL);
    if (client < 0) continue;
    setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    while (read_message(client) >= 0) {
      log_line("Processing ", name ? name : "");
      int tries = 0;
      for (; tries < 2; ++tries) {
        if (upstream < 0) upstream = connect_to(&sfn);
        if (upstream >= 0 && write_all(upstream, kStartExecution, sizeof kStartExecution - 1) == 0 &&
            read_message(upstream) >= 0) {
          break;
        }
        if (upstream >= 0) close(upstream);
        upstream = -1;
      }
      if (tries == 2) break;
      log_line("Started State Machine execution | ARN: ",
               "arn:aws:states:us-east-1:123456789012:execution:demo:x");
      if (write_all(client, kAnswer, sizeof kAnswer - 1) != 0) break;
    }
    close(client);
  }
}
