// The tree copier as a local HTTP service on 127.0.0.1:9092: "/Init" sets a
// copy up from a posted argument vector, "/Run" lists it, "/Close" finishes
// its storing. One engine serves one copy at a time; requests are served one
// after the other (a request that comes meanwhile waits). A request out of
// order ("/Run" or "/Close" with no copy set up) is answered 409 and the
// daemon goes on. What ends the command in Init ends the daemon too, with
// the same status and without a reply; a source that cannot be listed in
// Run is answered 502 and the copy stays set up for "/Close". Requests
// whose Host is not the listener's or that come from another site's page
// are answered 403. Each call the copy makes to the client's debug API is
// bounded in time (see debugapi.h), so a stalled API holds no request for
// good.
#pragma once

#include <string>

namespace zylsnap {

inline constexpr const char* kDaemonAddr = "127.0.0.1:9092";

// Serves until the process ends. When the listener cannot be opened, logs
// "Fatal error starting http server: ..." on standard error and returns 0,
// the status to end with.
int RunDaemon(const std::string& addr = kDaemonAddr);

}  // namespace zylsnap
