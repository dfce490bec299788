// The tree copier as a local HTTP service on 127.0.0.1:9092: "/Init" sets a
// copy up from a posted argument vector, "/Run" lists it, "/Close" finishes
// its storing. One engine serves one copy at a time; requests are served one
// after the other (a request that comes meanwhile waits). A request out of
// order ("/Run" or "/Close" with no copy set up) is answered 409 and the
// daemon goes on. What ends the command in Init or Run ends the daemon too,
// with the same status and without a reply.
#pragma once

#include <string>

namespace zylsnap {

inline constexpr const char* kDaemonAddr = "127.0.0.1:9092";

// Serves until the process ends. When the listener cannot be opened, logs
// "Fatal error starting http server: ..." on standard error and returns 0,
// the status to end with.
int RunDaemon(const std::string& addr = kDaemonAddr);

}  // namespace zylsnap
