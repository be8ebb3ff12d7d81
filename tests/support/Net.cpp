/*
 * Loopback TCP fixtures for network tests. A listening socket is made on a system-chosen port. A
 * server runs one thread that accepts, sends a fixed reply, and keeps each connection open. The
 * destructor wakes that thread through shutdown, joins it, and only then closes the descriptors.
 */
#include "Net.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace testsupport {

int ListenOnLoopback(int& APort, int AFlags) {
  const int fd = socket(AF_INET, SOCK_STREAM | AFlags, 0);
  if (fd < 0) return -1;
  // Zero-initialised, so the port is 0 and bind lets the system choose one. getsockname then reads
  // the chosen port back.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 8) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    close(fd);
    return -1;
  }
  // Converted from network byte order.
  APort = ntohs(addr.sin_port);
  return fd;
}

TLoopbackServer::TLoopbackServer(std::string AReply) : FReply(std::move(AReply)) {
  FListen = ListenOnLoopback(FPort);
  if (FListen >= 0) FThread = std::thread([this] { Serve(); });
}

TLoopbackServer::~TLoopbackServer() {
  FEnding = true;
  // Wakes the accept and a send the peer no longer reads.
  if (FListen >= 0) shutdown(FListen, SHUT_RDWR);
  {
    std::lock_guard<std::mutex> lk(FLock);
    for (int c : FConnections) shutdown(c, SHUT_RDWR);
  }
  // Descriptors are closed only after the join, so Serve never uses a closed or reused one.
  if (FThread.joinable()) FThread.join();
  for (int c : FConnections) close(c);
  if (FListen >= 0) close(FListen);
}

std::string TLoopbackServer::Url(const std::string& APath) const {
  return "http://127.0.0.1:" + std::to_string(FPort) + APath;
}

void TLoopbackServer::Serve() {
  while (!FEnding) {
    const int c = accept(FListen, nullptr, nullptr);
    // Fails once the destructor shuts the listening socket down, which ends the thread.
    if (c < 0) return;
    {
      std::lock_guard<std::mutex> lk(FLock);
      // Checked under the same lock the destructor takes. A connection accepted during shutdown is
      // therefore either in the list the destructor shuts down or closed here.
      if (FEnding) {
        close(c);
        return;
      }
      FConnections.push_back(c);
    }
    FAccepted++;
    size_t sent = 0;
    while (sent < FReply.size()) {
      // MSG_NOSIGNAL turns a vanished peer into an error instead of SIGPIPE. The send blocks while
      // the peer does not read, and no further accepts happen meanwhile.
      const ssize_t n = send(c, FReply.data() + sent, FReply.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += size_t(n);
    }
    // With an empty reply this holds at once, since sent and size are both 0.
    if (sent == FReply.size()) FAllSent = true;
  }
}

// For example, a 1000-byte body with ASent 400 announces 1000 bytes but sends 400. An ASent beyond
// the body sends all of it.
std::string CutHttpReply(const std::string& ABody, size_t ASent) {
  return "HTTP/1.1 200 OK\r\nContent-Type: video/mp2t\r\nContent-Length: " + std::to_string(ABody.size()) +
         "\r\n\r\n" + ABody.substr(0, ASent);
}

}  // namespace testsupport
