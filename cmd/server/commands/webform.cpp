#include "cmd/server/commands/webform.h"

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "app/workload/runas.h"
#include "pkg/pagetmpl/pagetmpl.h"
#include "pkg/util/envstore/envstore.h"
#include "pkg/util/subproc/subproc.h"
#include "pkg/util/zfile/zfile.h"
#include "pkg/util/zthread/zthread.h"

namespace commands {
namespace {
namespace fs = std::filesystem;

constexpr const char* kFields[] = {"username",         "password",           "source",
                                   "destination",      "main_option",        "admin_main_option",
                                   "vnc_option",       "project_option",     "project_sub_option",
                                   "vnc_kill_port",    "vnc_password",       "source_download",
                                   "destination_download", "zylvanta_project", "login_type",
                                   "project_input"};

// Empty when ZYLVANTA_LOCAL_SERVER was set at start, else the failure.
std::string& envFailure() {
  static std::string s;
  return s;
}

std::string joinClean(const std::string& a, const std::string& b) {
  return (fs::path(a) / b).lexically_normal().string();
}

// A program under a relative data root is taken from the server's own
// directory: sudo would look a bare name up in its search path, and the
// action runs in /tmp, where a relative path would name whatever anyone
// planted there.
std::string fromServerDir(const std::string& path) {
  std::error_code ec;
  fs::path abs = fs::absolute(path, ec);
  return ec ? path : abs.lexically_normal().string();
}

// The name of the account that runs the server; empty when unknown.
std::string serverAccount() {
  passwd pw{}, *res = nullptr;
  std::vector<char> buf(16384);
  if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &res) != 0 || !res) return "";
  return pw.pw_name;
}

void answer(httpx::ResponseWriter& w, std::string_view text) {
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.WriteHeader(200);
  (void)w.Write(text);
}

// The form's fields: the posted urlencoded body first, then the URL's
// query, except the password, which is taken from the body only.
std::map<std::string, std::string> formFields(const httpx::Request& r) {
  std::vector<std::pair<std::string, std::string>> posted;
  std::string ct = r.header.Get("Content-Type");
  if (ct.substr(0, ct.find(';')) == "application/x-www-form-urlencoded") posted = httpx::ParseQuery(r.body);
  std::map<std::string, std::string> out;
  for (const char* name : kFields) {
    auto it = std::find_if(posted.begin(), posted.end(), [&](const auto& kv) { return kv.first == name; });
    if (it != posted.end()) out[name] = it->second;
    else if (std::string_view(name) != "password") out[name] = r.Query(name).value_or("");
    else out[name] = "";
  }
  return out;
}

// Writes the lines of both output streams as they come, one flush per line.
class TextLines {
 public:
  explicit TextLines(httpx::ResponseWriter& w) : w_(w) {}
  void Write(std::string_view text) {
    std::lock_guard lk(mu_);
    if (gone_) return;
    if (w_.Write(text) || w_.Flush()) gone_ = true;
  }

 private:
  httpx::ResponseWriter& w_;
  std::mutex mu_;
  bool gone_ = false;
};

// Runs a project script as the server's own account: bash SCRIPT ARGS...,
// standard output and error together.
void runScript(httpx::ResponseWriter& w, const std::string& script, const std::string& label,
               std::vector<std::string> args) {
  args.insert(args.begin(), {"bash", script});
  auto o = subproc::Run({.argv = args, .mergeStderr = true});
  if (o.error) return answer(w, "Error running " + label + ": " + o.error.text() + "\n");
  answer(w, o.out);
}

}  // namespace

WebFormPaths FormPaths(const ServerConfig& cfg) {
  const std::string& root = cfg.Infra.Root;
  bool cf = cfg.Client.Clientflow;
  return {joinClean(root, cf ? "templates/login.html" : "bin/client/templates/login.html"),
          joinClean(root, cf ? "zylhelper" : "bin/zylhelper"),
          joinClean(root, cf ? "vnc/vncserver" : "bin/client/vnc/vncserver"), joinClean(root, "track_projects.sh"),
          joinClean(root, "manual_destroy.sh")};
}

void MountWebForm(httpx::Router& debug, ServerConfig& cfg) {
  if (!envstore::Set("ZYLVANTA_LOCAL_SERVER", cfg.Infra.Hostname + ":" + cfg.Server.Port))
    envFailure() = "invalid argument";
  const ServerConfig* c = &cfg;
  debug.Path("/").Methods({"GET"}).Handler(
      [c](httpx::ResponseWriter& w, httpx::Request& r) { loginFormHandler(*c, w, r); });
  debug.Path("/vnc").Methods({"POST"}).Handler(
      [c](httpx::ResponseWriter& w, httpx::Request& r) { vncSubmitHandler(*c, w, r); });
}

void loginFormHandler(const ServerConfig& cfg, httpx::ResponseWriter& w, httpx::Request&) {
  std::string path = FormPaths(cfg).templateFile;
  auto text = zfile::ReadFile(path);
  if (!text) return httpx::Error(w, text.error().text(), 500);
  auto t = pagetmpl::Template::Parse(fs::path(path).filename().string(), *text);
  if (!t) return httpx::Error(w, t.error().text(), 500);
  auto page = t->Execute(pagetmpl::Value::RecordOf({{"ServerMap", pagetmpl::Value::MapOf(cfg.Server.ServerMap)},
                                                    {"AdminUser", pagetmpl::Value::Str(serverAccount())}}));
  if (!page) return httpx::Error(w, page.error().text(), 500);
  w.Header().Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(200);
  (void)w.Write(*page);
}

void vncSubmitHandler(const ServerConfig& cfg, httpx::ResponseWriter& w, httpx::Request& r) {
  if (!envFailure().empty()) return answer(w, "Error: setting environment: " + envFailure());
  if (!httpx::ReadBody(w, r)) return;
  auto f = formFields(r);
  for (const auto& [name, value] : f)
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
      return answer(w, "Error: form field " + name + " holds a line end or NUL");
  const WebFormPaths paths = FormPaths(cfg);
  const std::string& user = f["username"];

  bool admin = f["login_type"] == "admin";
  if (admin) {
    std::string owner = serverAccount();
    if (owner.empty()) return answer(w, "Error: unable to determine project owner");
    if (user != owner) return answer(w, "Access denied: wrong user");
  }

  // The password check. A name that sudo or zylhelper could read as an
  // option is refused like a wrong password. A name that no account has
  // still goes through the check, so that neither the answer nor its delay
  // tells which accounts exist; nothing runs as it afterwards.
  const std::string kBadLogin = "Please check username/password and try again.";
  if (user.empty() || user[0] == '-' || user[0] == '#') return answer(w, kBadLogin);
  auto acct = workload::LookupAccount(user);
  {
    auto check = subproc::Run({.argv = {"sudo", fromServerDir(paths.zylhelper), "--mode", "authcheck", "--username", user},
                               .input = f["password"] + "\n"});
    if (check.error || !acct) return answer(w, kBadLogin);
  }

  if (admin && f["admin_main_option"] == "PROJECT") {
    const std::string& sub = f["project_sub_option"];
    const std::string& input = f["project_input"];
    if (sub == "LIST") {
      if (input.empty()) return answer(w, "Error: Username or 'all' is required for LIST");
      return runScript(w, paths.trackProjects, "track_projects.sh", {"local", input});
    }
    if (sub == "DESTROY") {
      if (input.empty()) return answer(w, "Error: Username or 'all' is required for DESTROY");
      return runScript(w, paths.manualDestroy, "manual_destroy.sh", {"local", "destroyinfra", input});
    }
  }

  std::vector<std::string> words = {fromServerDir(paths.vncserver)};
  const std::string& main = f["main_option"];
  if (main == "VNC") {
    const std::string& o = f["vnc_option"];
    if (o == "VNCKILL") words.insert(words.end(), {"-k", ":" + f["vnc_kill_port"]});
    else if (o == "VNCLIST") words.push_back("-l");
    else if (o == "VNCCREATE") words.push_back("vnc-create");
    else if (o == "VNCPASSWORD") words.insert(words.end(), {"-p", f["vnc_password"]});
    else if (o == "VNCSHOWPASSWORD") words.push_back("-sp");
    else return answer(w, "Error: Invalid VNC option selected");
  } else if (main == "PROJECT") {
    const std::string& o = f["project_option"];
    if (o == "LISTPROJECT") words.push_back("list-project");
    else if (o == "CREATEPROJECT") words.push_back("create-project");
    else if (o == "DESTROYPROJECT") words.push_back("destroy-project");
    else if (o == "PROJECTSNAPSHOT") words.push_back("snapshot-project");
    else if (o == "PROJECTDOWNLOAD") {
      const std::string &src = f["source_download"], &dst = f["destination_download"];
      if (!src.empty() && src[0] != '/') return answer(w, "Error: source path is not absolute.");
      if (!dst.empty() && dst[0] != '/') return answer(w, "Error: Destination path is not absolute.");
      words.insert(words.end(), {"download-project", src, dst});
    } else {
      return answer(w, "Error: Invalid project option selected");
    }
  } else {
    return answer(w, "Error: Unsupported main option");
  }
  // Empty words are left out; the others reach the wrapper one argument
  // each, through a shell whose own command line is fixed.
  std::erase_if(words, [](const std::string& s) { return s.empty(); });

  std::vector<std::string> env = workload::WithoutCredentials(envstore::Environ());
  env.push_back("ZYLVANTA_PROJECT=" + (f["zylvanta_project"].empty() ? std::string("default") : f["zylvanta_project"]));
  env.push_back("ZYLVANTA_NONINTERACTIVE_SHELL=1");
  env.push_back("HOME=" + acct->home);
  if (!f["source"].empty() && !f["destination"].empty())
    env.push_back("ZYLVANTA_SERVER=" + f["source"] + ":" + f["destination"]);

  std::vector<std::string> argv = {"stdbuf", "-e0",      "-o0", "sudo", "-S", "-E", "-u", acct->name,
                                   "/bin/sh", "-c", "exec \"$0\" \"$@\""};
  argv.insert(argv.end(), words.begin(), words.end());
  TextLines out(w);
  auto pump = [&out](int fd, const char* stream) {
    auto err = workload::ReadLines(fd, [&](std::string_view line) { out.Write(std::string(line) + "\n"); });
    if (err) out.Write(std::string("Error reading ") + stream + ": " + err.text());
  };
  // Both streams are read at once, the standard error on a thread of its
  // own. That thread is had before the command starts: it runs under sudo,
  // and one started without it could not be stopped whole (a kill reaches
  // sudo, not the command).
  zthread::Thread errReader;
  std::promise<int> errFd;  // the command's standard error, or -1: no command
  if (auto err = errReader.Start([&pump, fd = errFd.get_future().share()] {
        if (int errOut = fd.get(); errOut >= 0) pump(errOut, "stderr");
      }))
    return answer(w, "Error starting command: " + err.text());
  auto p = subproc::Process::Start({.argv = argv, .env = workload::LastWins(env), .dir = "/tmp"});
  if (!p) {
    errFd.set_value(-1);
    return answer(w, "Error starting command: " + p.error().text());
  }

  w.Header().Set("Content-Type", "text/plain");
  w.Header().Set("Cache-Control", "no-cache");
  w.WriteHeader(200);
  (void)w.Flush();
  errFd.set_value(p->StderrFd());
  pump(p->StdoutFd(), "stdout");
  errReader.Join();
  subproc::ExitStatus st = p->Wait();
  if (!st.ok()) out.Write("Error executing command: " + st.Text());
}

}  // namespace commands
