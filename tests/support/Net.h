// A local stand-in for a remote host.
#pragma once
#include <atomic>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

// A TCP socket listening on 127.0.0.1 at a port the system picks (given in
// APort); AFlags go with the socket type (such as SOCK_NONBLOCK). -1 when
// it cannot be made.
int ListenOnLoopback(int& APort, int AFlags = 0);

// A host on the loopback that sends every connection it accepts AReply and
// then keeps the connection open and silent until it is destroyed: with an
// empty reply a host that never answers, with a reply cut short a source
// that stalls in the middle of its data.
class TLoopbackServer {
public:
  explicit TLoopbackServer(std::string AReply = {});
  ~TLoopbackServer();
  TLoopbackServer(const TLoopbackServer&) = delete;
  TLoopbackServer& operator=(const TLoopbackServer&) = delete;
  bool Listening() const { return FListen >= 0; }
  // "http://127.0.0.1:<port>" followed by APath.
  std::string Url(const std::string& APath) const;
  int Accepted() const { return FAccepted; }
  // All of the reply has left this side (the peer holds it).
  bool AllSent() const { return FAllSent; }

private:
  void Serve();
  std::string FReply;
  int FListen = -1, FPort = 0;
  std::atomic<int> FAccepted{0};
  std::atomic<bool> FAllSent{false}, FEnding{false};
  std::mutex FLock;
  std::vector<int> FConnections;
  std::thread FThread;
};

// An HTTP answer that announces all of ABody (Content-Length) but carries
// only its first ASent bytes.
std::string CutHttpReply(const std::string& ABody, size_t ASent);

}  // namespace testsupport
