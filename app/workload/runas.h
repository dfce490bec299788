// Running a request's command as another local account, shared by the
// workload runs ("/api/v1/jobs/run") and the web form's actions.
//
// Everything here is called from an HTTP handler's worker thread; nothing
// keeps state between calls. What a request supplies (a user name, words of
// a command line) only ever reaches a child as argument vector entries,
// never as text a shell parses.
#pragma once

#include <sys/types.h>

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/util/zerr/error.h"

namespace workload {

struct Account {
  std::string name;
  uid_t uid = 0;
  gid_t gid = 0;
  std::string home;
};

// The account a request names: refused when sudo would read the name as an
// option ("-...") or a numeric id ("#..."), and when no account has it.
// Error texts: "Refused user name: NAME", "No such user: NAME".
zerr::Result<Account> LookupAccount(const std::string& user);

// The environment with the server's cloud credentials taken out (the AWS
// keys and session token, every ARM_* entry, GOOGLE_APPLICATION_CREDENTIALS,
// TF_VAR_google_credentials): for commands that run as another account.
std::vector<std::string> WithoutCredentials(const std::vector<std::string>& env);

// True for a variable name that WithoutCredentials drops.
bool IsCredential(std::string_view name);

// Keeps the last entry of every name, at the place of that last entry, as
// a program reading its environment would see the list.
std::vector<std::string> LastWins(const std::vector<std::string>& env);

// A per-user working directory under /tmp, made with its parents and mode
// 0777. An existing entry must be a real directory (never a link planted in
// /tmp) owned by the server's account or by `owner`. The texts are those of
// the workload runs: "Failed to create directory: ...", "Failed to change
// permission on directory: ...", "Cannot cd to /tmp directory: ...".
zerr::Error MakeWorkDir(const std::string& dir, uid_t owner);

// Writes an input file "/tmp/input_<unix seconds>_<8 hex digits>": a new
// name (O_EXCL|O_NOFOLLOW), owned by the account, mode 0600. A failure
// leaves no file behind. Returns the path.
zerr::Result<std::string> WriteInputFile(std::string_view content, const Account& acct);

// Reads lines from a descriptor until its end: a line holds at most
// kMaxLine bytes with its line feed; a carriage return before the line feed
// (or at the end of a last line without one) is dropped; a last line
// without line feed is still handed over. A longer line stops the handing
// over: the rest is read and dropped, and the result is the error
// "bufio.Scanner: token too long". A read error is returned as well.
inline constexpr std::size_t kMaxLine = 64 * 1024;
zerr::Error ReadLines(int fd, const std::function<void(std::string_view)>& onLine);

}  // namespace workload
