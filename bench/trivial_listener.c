/* The least a listener can do, as the yardstick of start-up: a static
 * executable that listens on 127.0.0.1 at _LAMBDA_SERVER_PORT (socket, bind,
 * listen) and then waits to be killed. Connections are left to the backlog. */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

int main(void) {
  const char* port = getenv("_LAMBDA_SERVER_PORT");
  struct sockaddr_in addr = {.sin_family = AF_INET,
                             .sin_port = htons((unsigned short)atoi(port ? port : "0")),
                             .sin_addr.s_addr = htonl(INADDR_LOOPBACK)};
  int one = 1;
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
      bind(fd, (struct sockaddr*)&addr, sizeof addr) != 0 || listen(fd, SOMAXCONN) != 0) {
    return 1;
  }
  for (;;) pause();
}
