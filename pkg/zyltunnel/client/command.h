// The tunnel program's `client` command and the on-prem client's in-process
// tunnel, which read the same options and arguments:
//   [options] server remote [remote ...]
// with the options --fingerprint, --auth (else $AUTH), --keepalive,
// --max-retry-count, --max-retry-interval, --proxy, --pid, --hostname, -v
// and --TLS (on unless given =false), parsed by share::FlagSet (durations
// in Go's syntax, share::ParseDuration).
//
// RunClientCommand is the command (its exit status is returned, nothing
// ends the process): 1 for a bad option or a help request (the parser's
// message on standard error, the help on standard output), for too few
// arguments, for a client that cannot be built or started, an unwritable
// pid file, and when the connection loop gives up or is refused (retries
// used up, failed login, no token, refused configuration); 0 only when the
// client was closed.
//
// PrepareTunnel and RunTunnel are the in-process tunnel split in two: the
// caller checks the arguments and builds the client synchronously, then runs
// it on a thread of its own; a failure of either ends only that tunnel.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "pkg/birpc/wetsock/conn.h"
#include "pkg/util/zerr/error.h"
#include "pkg/zyltunnel/client/client.h"

namespace client {

int RunClientCommand(std::vector<std::string> args);

// Parses the argument list and builds the client over ws (null: the client
// dials itself). Errors: "Please see zyltunnel help" (a bad option or a help
// request), "A server and least one remote is required", "client: <cause>"
// and "generatePidFile: <cause>".
zerr::Result<std::unique_ptr<Client>> PrepareTunnel(const std::vector<std::string>& args,
                                                    std::shared_ptr<wetsock::Conn> ws);
// Runs a prepared tunnel to its end (starting one more statistics reporter);
// a failure to start is logged as "client: <cause>".
void RunTunnel(std::unique_ptr<Client> c);

// Both in one: a failure to prepare is logged on the standard logger and
// ends only this call.
void TunnelClient(const std::vector<std::string>& args, std::shared_ptr<wetsock::Conn> ws);

}  // namespace client
