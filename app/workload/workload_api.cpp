#include "app/workload/workload_api.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <mutex>
#include <future>
#include <optional>
#include <thread>

#include "app/settings/settings.h"
#include "app/workload/runas.h"
#include "model/records.h"
#include "pkg/util/envstore/envstore.h"
#include "pkg/util/subproc/subproc.h"
#include "pkg/util/zjson/json.h"
#include "pkg/util/zpath/zpath.h"
#include "pkg/util/zthread/zthread.h"

namespace workload {
namespace {
namespace fs = std::filesystem;

// respondJSON followed by one line feed.
void respondJSONline(httpx::ResponseWriter& w, int status, const model::Job& v) {
  std::string body = zjson::Marshal(v);
  body += '\n';
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  (void)w.Write(body);
}

void refuse(httpx::ResponseWriter& w, const std::string& text) {
  model::Job j;
  j.Stdio.Error = text;
  respondJSONline(w, 400, j);
}

// The answer's lines, written by both pipe readers: one lock, a flush after
// every line. Once the peer is gone nothing more is written, but the pipes
// are still read to their end so the command never blocks on them.
class Lines {
 public:
  explicit Lines(httpx::ResponseWriter& w) : w_(w) {}
  void Write(int status, const model::Job& j) {
    std::lock_guard lk(mu_);
    if (gone_) return;
    respondJSONline(w_, status, j);
    if (w_.Flush()) gone_ = true;
  }

 private:
  httpx::ResponseWriter& w_;
  std::mutex mu_;
  bool gone_ = false;
};

}  // namespace

int getErrNum(std::string_view text) {
  constexpr std::string_view kPrefix = "exit status ";
  if (!text.starts_with(kPrefix)) return 0;
  std::string_view num = text.substr(kPrefix.size());
  int n = 0;
  auto [end, ec] = std::from_chars(num.data(), num.data() + num.size(), n);
  if (ec != std::errc() || end != num.data() + num.size() || num.empty()) return 0;
  return n;
}

void InitJobRunRoutes(httpx::Router& jobs, api::App&) {
  jobs.Path("/run").Methods({"POST"}).Handler(WorkloadRun);
}

void WorkloadRun(httpx::ResponseWriter& w, httpx::Request& r) {
  if (!httpx::ReadBody(w, r)) return;
  model::CloudJob cj;
  if (zjson::Unmarshal(r.body, cj)) return refuse(w, "Bad request");
  model::Job& job = cj.Job;
  if (job.Command.empty()) return refuse(w, "Empty command");
  // A child's argument or environment entry ends at its first NUL: such a
  // request would run with silently shortened words, so it runs not at all.
  auto holdsNul = [](const std::vector<std::string>& v) {
    return std::ranges::any_of(v, [](const std::string& s) { return s.find('\0') != std::string::npos; });
  };
  if (holdsNul(job.Command) || holdsNul(job.Env))
    return refuse(w, "cmd.Start() failed with exec: a word or environment entry holds NUL");
  // Decoded before anything is made, so that a bad input leaves nothing.
  std::optional<std::string> input;
  if (!job.InputContent.empty()) {
    auto decoded = zjson::Base64Decode(job.InputContent);
    if (!decoded) return refuse(w, "Decoding input file");
    input = std::move(*decoded);
  }
  const settings::Infra& st = settings::Current();

  subproc::Options opts;
  Account runAs{.uid = ::geteuid(), .gid = ::getegid()};
  std::vector<std::string> env;
  if (!job.Client) {
    const std::string& word = job.Command[0];
    std::string exe;
    if (word.find('/') != std::string::npos) {
      if (::access(word.c_str(), X_OK) == 0 && !fs::is_directory(word)) exe = word;
    } else if (auto p = subproc::LookPath(word, envstore::Environ())) {
      exe = *p;
    }
    if (exe.empty()) return refuse(w, "No such path :" + word);
    opts.argv = job.Command;
    opts.argv[0] = exe;
    env = envstore::Environ();
  } else {
    // The tool lies under the data root; a relative root is taken from the
    // server's working directory, since the tool runs in the user's one.
    std::error_code ec;
    std::string root = fs::absolute(st.Root.empty() ? std::string(".") : st.Root, ec).string();
    std::string tool = zpath::Join({root, "bin/client/zylrun"});
    if (job.User.empty()) return refuse(w, "User not set");
    if (job.User.find('/') != std::string::npos) return refuse(w, "Refused user name: " + job.User);
    auto acct = LookupAccount(job.User);
    if (!acct) return refuse(w, acct.error().text());
    runAs = *acct;
    auto sudo = subproc::LookPath("sudo", envstore::Environ());
    if (!sudo) return refuse(w, "cmd.Start() failed with " + sudo.error().text());
    // The shell's own command line is fixed; the tool and its words reach
    // it as arguments, so nothing a request sends is parsed by the shell.
    opts.argv = {*sudo, "-E", "-u", acct->name, "--", "/bin/sh", "-c", "exec \"$0\" \"$@\"", tool};
    opts.argv.insert(opts.argv.end(), job.Command.begin() + 1, job.Command.end());
    opts.dir = "/tmp/zylvanta_" + st.Siteid + "_" + job.User;
    if (auto err = MakeWorkDir(opts.dir, acct->uid)) return refuse(w, err.text());
  }
  env.push_back("ZYLVANTA_SITE=" + st.Siteid);
  if (input) {
    auto path = WriteInputFile(*input, runAs);
    if (!path) return refuse(w, path.error().text());
    env.push_back("ZYLVANTA_INPUT_FILE=" + *path);
  }
  env.insert(env.end(), job.Env.begin(), job.Env.end());
  opts.env = LastWins(env);

  w.Header().Set("Cache-Control", "no-cache");
  w.Header().Set("Connection", "keep-alive");
  Lines lines(w);
  auto pump = [&lines](int fd, bool isErr) {
    (void)ReadLines(fd, [&](std::string_view line) {
      model::Job j;
      (isErr ? j.Stdio.Stderr : j.Stdio.Stdout) = std::string(line) + "\n";
      lines.Write(200, j);
    });
  };
  // Both streams are read at once, the standard error on a thread of its
  // own. That thread is had before the job starts: the command runs under
  // sudo, and a job started without it could not be stopped whole (a kill
  // reaches sudo, not the command).
  zthread::Thread errReader;
  std::promise<int> errFd;  // the job's standard error, or -1: no job
  if (auto err = errReader.Start([&pump, fd = errFd.get_future().share()] {
        if (int f = fd.get(); f >= 0) pump(f, true);
      })) {
    model::Job j;
    j.Stdio.Error = "cmd.Start() failed with " + err.text();
    respondJSONline(w, 503, j);
    return;
  }
  auto p = subproc::Process::Start(opts);
  errFd.set_value(p ? p->StderrFd() : -1);
  if (!p) {
    model::Job j;
    if (int n = getErrNum(p.error().text()); n >= 1) j.ExitStatus = n;
    else j.Stdio.Error = "cmd.Start() failed with " + p.error().text();
    respondJSONline(w, 400, j);
    return;
  }
  pump(p->StdoutFd(), false);
  errReader.Join();
  subproc::ExitStatus status = p->Wait();
  if (status.ok()) return;
  model::Job last;
  std::string text = status.Text();
  if (int n = getErrNum(text); n >= 1) {
    last.ExitStatus = n;
  } else {
    last.Stdio.Error = "cmd.Wait() failed with " + text;
    last.ExitStatus = 1;
  }
  lines.Write(400, last);
}

}  // namespace workload
