#include "pkg/zyltunnel/share/users.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <mutex>

#include "pkg/util/zjson/json.h"
#include "pkg/util/zsecret/zsecret.h"

namespace share {

bool User::HasAccess(std::string_view addr) const {
  for (const auto& re : Addrs)
    if (RE2::PartialMatch(addr, *re)) return true;
  return false;
}

bool User::PasswordIs(std::string_view given) const {
  return zsecret::Equal(given, Pass);
}

const std::shared_ptr<const RE2>& UserAllowAll() {
  static const auto* all = new std::shared_ptr<const RE2>(std::make_shared<const RE2>(""));
  return *all;
}

std::pair<std::string, std::string> ParseAuth(std::string_view s) {
  auto colon = s.find(':');
  if (colon == std::string_view::npos) return {};
  return {std::string(s.substr(0, colon)), std::string(s.substr(colon + 1))};
}

std::size_t Users::Len() const {
  std::shared_lock l(mu_);
  return table_.size();
}

std::shared_ptr<const User> Users::Get(std::string_view name) const {
  std::shared_lock l(mu_);
  auto it = table_.find(name);
  return it == table_.end() ? nullptr : it->second;
}

void Users::Set(const std::string& name, std::shared_ptr<const User> u) {
  std::unique_lock l(mu_);
  table_[name] = std::move(u);
}

void Users::Del(const std::string& name) {
  std::unique_lock l(mu_);
  table_.erase(name);
}

void Users::AddUser(std::shared_ptr<const User> u) {
  auto name = u->Name;
  Set(name, std::move(u));
}

void Users::Reset(std::map<std::string, std::shared_ptr<const User>> table) {
  std::map<std::string, std::shared_ptr<const User>, std::less<>> t(table.begin(), table.end());
  std::unique_lock l(mu_);
  table_.swap(t);
}

zerr::Result<std::map<std::string, std::shared_ptr<const User>>> ParseAuthFile(std::string_view text) {
  // The lists are decoded one by one: the decoder names the key of a bad
  // value in its message, and a key holds a password.
  std::map<std::string, zjson::Raw> raw;
  if (auto err = zjson::Unmarshal(text, raw)) return zerr::Fail(zerr::Error::Msg("Invalid JSON: " + err.text()));
  std::map<std::string, std::shared_ptr<const User>> out;
  for (const auto& [key, value] : raw) {
    std::vector<std::string> rules;
    if (auto err = value.text.empty() ? zerr::Error{} : zjson::Unmarshal(value.text, rules))  // empty: null
      return zerr::Fail(zerr::Error::Msg("Invalid JSON: " + err.text()));
    auto [name, pass] = ParseAuth(key);
    if (name.empty()) return zerr::Fail(zerr::Error::Msg("Invalid user:pass string"));
    auto u = std::make_shared<User>();
    u->Name = name;
    u->Pass = pass;
    for (const auto& rule : rules) {
      if (rule.empty() || rule == "*") {
        u->Addrs.push_back(UserAllowAll());
        continue;
      }
      RE2::Options opts;
      opts.set_log_errors(false);
      auto re = std::make_shared<const RE2>(rule, opts);
      if (!re->ok()) return zerr::Fail(zerr::Error::Msg("Invalid address regex"));
      u->Addrs.push_back(std::move(re));
    }
    out[name] = std::move(u);
  }
  return out;
}

UserIndex::~UserIndex() {
  if (stopFd_ >= 0) {
    std::uint64_t one = 1;
    [[maybe_unused]] auto r = ::write(stopFd_, &one, sizeof one);
  }
  watcher_.Join();
  if (stopFd_ >= 0) ::close(stopFd_);
}

void UserIndex::SetSettingUser(std::shared_ptr<const User> u) {
  std::lock_guard l(loadMu_);
  settingUser_ = u;
  AddUser(std::move(u));
}

zerr::Error UserIndex::Load() {
  std::lock_guard l(loadMu_);
  if (configFile_.empty()) return zerr::Error::Msg("configuration file not set");
  std::string text;
  int fd = ::open(configFile_.c_str(), O_RDONLY | O_CLOEXEC);
  int e = fd < 0 ? errno : 0;
  std::string op = "open";
  for (char buf[8192]; fd >= 0;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) e = errno, op = "read";
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  if (fd >= 0) ::close(fd);
  if (e)
    return zerr::Error::Msg("Failed to read auth file: " + configFile_ +
                            ", error: " + zerr::Error::Path(op, configFile_, e).text());
  auto users = ParseAuthFile(text);
  if (!users) return users.error();
  if (settingUser_) (*users)[settingUser_->Name] = settingUser_;
  Reset(std::move(*users));
  if (onReload_) onReload_();
  return {};
}

void UserIndex::OnReload(std::function<void()> fn) {
  std::lock_guard l(loadMu_);
  onReload_ = std::move(fn);
}

zerr::Error UserIndex::LoadUsers(const std::string& path) {
  if (watcher_.Joinable()) return zerr::Error::Msg("auth file already loaded: " + configFile_);
  configFile_ = path;
  log_.Infof("Loading the configuraion from: {}", path);
  if (auto err = Load()) return err;
  // Writes land on the file a link names: watch where that file lives.
  std::string watched = path;
  if (char* real = ::realpath(path.c_str(), nullptr)) {
    watched = real;
    ::free(real);
  }
  auto slash = watched.rfind('/');
  std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : watched.substr(0, slash));
  std::string name = slash == std::string::npos ? watched : watched.substr(slash + 1);
  int fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (fd < 0) return zerr::Error::Sys(errno).Wrap("inotify");
  if (::inotify_add_watch(fd, dir.c_str(), IN_MODIFY) < 0) {
    int e = errno;
    ::close(fd);
    return zerr::Error::Path("watch", dir, e);
  }
  stopFd_ = ::eventfd(0, EFD_CLOEXEC);
  if (stopFd_ < 0) {
    int e = errno;
    ::close(fd);
    return zerr::Error::Sys(e).Wrap("eventfd");
  }
  if (auto err = watcher_.Start([this, fd, stop = stopFd_, name] { Watch(fd, stop, name); })) {
    ::close(fd);
    ::close(stopFd_);
    stopFd_ = -1;
    return err.Wrap("watch " + dir);
  }
  return {};
}

void UserIndex::Watch(int fd, int stopFd, std::string name) {
  alignas(inotify_event) char buf[16 * 1024];
  for (;;) {
    pollfd p[2] = {{fd, POLLIN, 0}, {stopFd, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (p[1].revents) break;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;
    bool written = false;
    for (char* at = buf; at < buf + n;) {
      auto* ev = reinterpret_cast<inotify_event*>(at);
      if ((ev->mask & IN_MODIFY) && ev->len > 0 && name == ev->name) written = true;
      at += sizeof(inotify_event) + ev->len;
    }
    // Several writes read in one batch need one load: it sees the file as
    // the last of them left it.
    if (!written) continue;
    if (auto err = Load()) log_.Infof("Failed to reload the users configuration: {}", err.text());
    else log_.Debugf("Users configuration successfully reloaded from: {}", configFile_);
  }
  ::close(fd);
}

}  // namespace share
