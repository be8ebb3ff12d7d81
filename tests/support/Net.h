// A local stand-in for a remote host.
#pragma once

namespace testsupport {

// A TCP socket listening on 127.0.0.1 at a port the system picks (given in
// APort); AFlags go with the socket type (such as SOCK_NONBLOCK). -1 when
// it cannot be made.
int ListenOnLoopback(int& APort, int AFlags = 0);

}  // namespace testsupport
