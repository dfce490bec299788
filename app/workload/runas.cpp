#include "app/workload/runas.h"

#include "pkg/util/zfile/zfile.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <filesystem>
#include <unordered_set>

#include <fmt/format.h>

namespace workload {
namespace fs = std::filesystem;

zerr::Result<Account> LookupAccount(const std::string& user) {
  if (user.empty() || user[0] == '-' || user[0] == '#' || user.find('\0') != std::string::npos)
    return zerr::Fail(zerr::Error::Msg("Refused user name: " + user));
  passwd pw{}, *res = nullptr;
  std::vector<char> buf(16384);
  int rc = ::getpwnam_r(user.c_str(), &pw, buf.data(), buf.size(), &res);
  if (rc != 0 || !res) return zerr::Fail(zerr::Error::Msg("No such user: " + user));
  return Account{pw.pw_name, pw.pw_uid, pw.pw_gid, pw.pw_dir ? pw.pw_dir : ""};
}

bool IsCredential(std::string_view name) {
  static const std::unordered_set<std::string_view> kNames = {
      "AWS_ACCESS_KEY_ID",          "AWS_SECRET_ACCESS_KEY",     "AWS_SESSION_TOKEN",
      "GOOGLE_APPLICATION_CREDENTIALS", "TF_VAR_google_credentials"};
  return name.starts_with("ARM_") || kNames.contains(name);
}

std::vector<std::string> WithoutCredentials(const std::vector<std::string>& env) {
  std::vector<std::string> out;
  out.reserve(env.size());
  for (const auto& e : env) {
    std::string_view name(e);
    name = name.substr(0, name.find('='));
    if (!IsCredential(name)) out.push_back(e);
  }
  return out;
}

std::vector<std::string> LastWins(const std::vector<std::string>& env) {
  std::unordered_set<std::string_view> seen;
  std::vector<const std::string*> kept;
  for (auto it = env.rbegin(); it != env.rend(); ++it) {
    std::string_view name(*it);
    name = name.substr(0, name.find('='));
    if (seen.insert(name).second) kept.push_back(&*it);
  }
  std::vector<std::string> out;
  out.reserve(kept.size());
  for (auto it = kept.rbegin(); it != kept.rend(); ++it) out.push_back(**it);
  return out;
}

zerr::Error MakeWorkDir(const std::string& dir, uid_t owner) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return zerr::Error::Msg("Failed to create directory: " + dir + " error: mkdir " + dir + ": " + ec.message());
  // Opened without following a link: a link planted under this name is
  // refused, and the mode is changed through the descriptor that was checked.
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  int e = errno;
  struct stat st {};
  if (fd >= 0 && ::fstat(fd, &st) != 0) e = errno;
  else if (fd >= 0 && st.st_uid != ::geteuid() && st.st_uid != owner) e = EPERM;
  else if (fd >= 0 && ::fchmod(fd, 0777) != 0) e = errno;
  else if (fd >= 0) e = 0;
  if (fd >= 0) ::close(fd);
  if (e != 0)
    return zerr::Error::Msg("Failed to change permission on directory: " + dir +
                            " error: " + zerr::Error::Path("chmod", dir, e).text());
  if (::access(dir.c_str(), X_OK) != 0)
    return zerr::Error::Msg("Cannot cd to /tmp directory: " + zerr::Error::Path("chdir", dir, errno).text());
  return {};
}

zerr::Result<std::string> WriteInputFile(std::string_view content, const Account& acct) {
  zfile::NewFileFailure f{};
  std::string path = zfile::WriteNewInput(content, acct.uid, acct.gid, f);
  if (!path.empty()) return path;
  if (std::string_view(f.op) == "random")
    return zerr::Fail(zerr::Error::Msg("generating random name:" + zerr::ErrnoText(f.err)));
  return zerr::Fail(zerr::Error::Msg("Writing input file: " + zerr::Error::Path(f.op, f.path, f.err).text()));
}

zerr::Error ReadLines(int fd, const std::function<void(std::string_view)>& onLine) {
  std::string buf;
  char chunk[32768];
  auto emit = [&](std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    onLine(line);
  };
  auto readSome = [&](ssize_t& n) {
    do n = ::read(fd, chunk, sizeof chunk);
    while (n < 0 && errno == EINTR);
    return n >= 0 ? 0 : errno;
  };
  for (;;) {
    std::size_t start = 0;
    for (;;) {
      std::size_t nl = buf.find('\n', start);
      if (nl == std::string::npos || nl + 1 - start > kMaxLine) break;
      emit(std::string_view(buf).substr(start, nl - start));
      start = nl + 1;
    }
    buf.erase(0, start);
    bool tooLong = buf.size() >= kMaxLine;
    if (tooLong) {
      // Drop the rest of the stream so that the writer never blocks on it.
      ssize_t n = 0;
      while (readSome(n) == 0 && n > 0) {
      }
      return zerr::Error::Msg("bufio.Scanner: token too long");
    }
    ssize_t n = 0;
    if (int e = readSome(n)) return zerr::Error::Sys(e).Wrap("read");
    if (n == 0) {
      if (!buf.empty()) emit(buf);
      return {};
    }
    buf.append(chunk, static_cast<std::size_t>(n));
  }
}

}  // namespace workload
