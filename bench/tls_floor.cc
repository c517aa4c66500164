// The floor of tls_bench: the least a TLS fork-per-connection server does
// for a session with the agent's TLS settings. It loads the agent's TLS
// folder with the agent's own code (warm-up handshake included), then
// accepts, sets TCP_NODELAY (as the agent does) and forks; the child runs
// the handshake, greets, answers one message with a fixed reply, waits for
// the next message or the end, and exits. It reaps its children, so that
// their CPU time and faults count in its own figures.
//   tls_floor PORT DIR     listens on 127.0.0.1:PORT until killed
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "transport/tls_server.h"
#include "transport/tls_session.h"
#include "transport/transport.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: tls_floor PORT DIR\n");
    return 64;
  }
  char message[kTlsMessageSize];
  // One process holds the key and signs its handshakes itself: no
  // privilege separation here.
  if (tls_server_load(argv[2], message) < 0 || tls_key_load(message) != 0 ||
      tls_server_use_signer(tls_sign_here, message) < 0) {
    fprintf(stderr, "tls_floor: %s\n", message);
    return 1;
  }
  tls_server_warm_up();
  int lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(atoi(argv[1])));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(lfd, 128) != 0) {
    perror("tls_floor");
    return 1;
  }
  for (;;) {
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    int c = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (fork() == 0) {
      close(lfd);
      Transport t;
      char err[kTlsMessageSize], buf[8192];
      if (tls_server_start(&t, c, err) == 0 && tls_handshake(&t, kHandshakeMillis, err) == 0) {
        transport_write(&t, "READY 31415926\n");
        if (transport_read(&t, buf) > 0) transport_write(&t, "tEW167mH3kPL167k6VgP3");
        transport_read(&t, buf);
      }
      transport_end(&t);
      close(c);
      _exit(0);
    }
    close(c);
  }
}
