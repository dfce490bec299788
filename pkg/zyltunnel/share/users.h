// Tunnel users: name, password and address rules (RE2 expressions searched
// anywhere in an address text), kept in a table behind one read-write lock,
// filled from the auth file and the server's one configured user.
//
// Auth file: one JSON object; each key "user:pass" is split at its first
// ":", each value is the list of that user's rules ("" or "*" allows every
// address). The file is watched (inotify) in the directory of the file its
// path names, links resolved. A reload when the file is written parses the
// whole file first: a file that fails keeps the users as they were (and the
// reason is logged, never quoting a key); a good one replaces them all, so
// users taken out of the file are gone, and the configured user is put back
// after the file's users.
//
// Records are complete before they enter the table and never change after;
// readers get shared pointers to them. The watch runs on one thread owned by
// the index (a zthread::Thread), ended by its destructor.
#pragma once

#include <re2/re2.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/util/zerr/error.h"
#include "pkg/util/zthread/zthread.h"
#include "pkg/zyltunnel/share/logger.h"

namespace share {

struct User {
  std::string Name;
  std::string Pass;
  std::vector<std::shared_ptr<const RE2>> Addrs;  // empty: nothing is allowed

  // True when one rule matches somewhere in addr.
  bool HasAccess(std::string_view addr) const;
  // Byte-for-byte equality with Pass, in time that does not depend on where
  // the texts differ.
  bool PasswordIs(std::string_view given) const;
};

// The rule compiled from the empty pattern: matches every text.
const std::shared_ptr<const RE2>& UserAllowAll();

// "user:pass" split at the first ":"; without ":" both are empty.
std::pair<std::string, std::string> ParseAuth(std::string_view s);

class Users {
 public:
  std::size_t Len() const;
  std::shared_ptr<const User> Get(std::string_view name) const;
  void Set(const std::string& name, std::shared_ptr<const User> u);
  void Del(const std::string& name);
  void AddUser(std::shared_ptr<const User> u);
  // Replaces the whole table at once.
  void Reset(std::map<std::string, std::shared_ptr<const User>> table);

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<const User>, std::less<>> table_;
};

// Parses an auth file's text into users, whole or not at all. Errors:
// "Invalid JSON: <cause>", "Invalid user:pass string", "Invalid address regex".
zerr::Result<std::map<std::string, std::shared_ptr<const User>>> ParseAuthFile(std::string_view text);

class UserIndex : public Users {
 public:
  explicit UserIndex(const Logger& parent) : log_(parent.Fork("users")) {}
  ~UserIndex();
  UserIndex(const UserIndex&) = delete;
  UserIndex& operator=(const UserIndex&) = delete;

  Logger& log() { return log_; }

  // Remembers path, loads it and watches it for writes. A load or watch
  // failure, or no thread for the watch, is returned (and nothing is
  // watched). Once per index.
  zerr::Error LoadUsers(const std::string& path);
  // The configured user: put into the table now (replacing a file user of
  // that name) and again after every reload.
  void SetSettingUser(std::shared_ptr<const User> u);
  // Runs fn after each load of the file (on the watching thread, one at a
  // time); after OnReload(nullptr) returns, fn runs no more.
  void OnReload(std::function<void()> fn);

 private:
  zerr::Error Load();
  void Watch(int inotifyFd, int stopFd, std::string name);

  Logger log_;
  std::string configFile_;
  std::shared_ptr<const User> settingUser_;  // guarded by loadMu_
  std::mutex loadMu_;                        // one load at a time
  std::function<void()> onReload_;           // guarded by loadMu_
  zthread::Thread watcher_;
  int stopFd_ = -1;
};

}  // namespace share
