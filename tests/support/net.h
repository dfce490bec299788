// Loopback helpers for tests that start servers.
#pragma once

namespace testsupport {

// A TCP port on 127.0.0.1 that was free a moment ago, taken below the
// system's ephemeral range.
int FreePort();
// True when something accepts connections on 127.0.0.1:port.
bool CanConnect(int port);

}  // namespace testsupport
