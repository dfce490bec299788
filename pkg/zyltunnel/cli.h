// The `zyltunnel` program's shared pieces: its help texts, the pid file and
// the commands' entry points. The `server` command lives here; the `client`
// command belongs to the client package and is linked in beside it.
//
// The program is `zyltunnel server` (server/server.h on a listener of its
// own) and `zyltunnel client` (client/command.h); what they share is in
// share/ (share/tunnel.h says what). Both parse their flags with
// share::FlagSet, which only returns errors, so each command reports its
// own way. Each starts the statistics reporter (the SIGUSR2 line) once per
// process, on a thread of zthread::Background(); a reporter that gets no
// thread is logged and the command goes on.
#pragma once

#include <string>
#include <vector>

#include "pkg/util/zerr/error.h"

namespace zyltunnel {

// The help texts, byte for byte as printed.
std::string ProgramHelp();  // standard error
std::string ServerHelp();   // standard output
std::string ClientHelp();   // standard output

// Writes the process id in decimal, no line end, to "zyltunnel.pid" in the
// working directory (mode 0644, an old file replaced, never removed).
zerr::Error GeneratePidFile();

// Writes all of s to fd (a failed write ends it quietly).
void WriteAll(int fd, const std::string& s);

// The fatal end of a command: the standard logger's line, status 1.
[[noreturn]] void Fatal(const std::string& msg);

// The commands: args are those after the command word; the result is the
// exit status (fatal failures end the process themselves).
int ServerCommand(const std::vector<std::string>& args);
int ClientCommand(const std::vector<std::string>& args);

// The whole program.
int Main(const std::vector<std::string>& args);

}  // namespace zyltunnel
