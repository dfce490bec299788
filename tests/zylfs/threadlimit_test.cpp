// The three processes of the chain (zyld, zylc and the NFS daemon with the
// module) under a task limit: each is moved into a pids cgroup of its own
// whose limit sits at its steady thread count (zyld: one more, for a job's
// child), and a fetch, a write-through stream and a bridge job are driven
// through them. A thread that cannot be started is an error answer; no
// process ends, and once the limits are lifted each serves again.
//
// Needs root and a pids controller: cgroup v2 at /sys/fs/cgroup, or the
// cgroup v1 pids hierarchy at /sys/fs/cgroup/pids; skipped otherwise.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "model/records.h"
#include "pkg/util/zjson/json.h"
#include "tests/support/files.h"
#include "tests/support/wait.h"
#include "tests/zylfs/chain.h"
#include "tests/zylfs/nfsclient.h"

namespace {
using namespace zylfstest;
using testsupport::RandomBytes;

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool Put(const std::string& path, const std::string& value) {
  std::ofstream out(path);
  out << value;
  out.flush();
  return static_cast<bool>(out);
}

// Where pids cgroups are made: the v2 hierarchy when it offers the pids
// controller, else the v1 pids hierarchy (this process's own group in it).
struct PidsRoot {
  std::string dir;
  bool v2 = false;
  std::string why;  // why there is none
};

PidsRoot FindPidsRoot() {
  PidsRoot r;
  if (::geteuid() != 0) {
    r.why = "not root: cannot make cgroups";
    return r;
  }
  std::string controllers = Slurp("/sys/fs/cgroup/cgroup.controllers");
  if ((" " + controllers).find(" pids") != std::string::npos) {
    // Children of the root get pids.max only with the controller handed down.
    if (Slurp("/sys/fs/cgroup/cgroup.subtree_control").find("pids") == std::string::npos &&
        !Put("/sys/fs/cgroup/cgroup.subtree_control", "+pids")) {
      r.why = "cgroup v2: the pids controller cannot be enabled for child groups";
      return r;
    }
    r.dir = "/sys/fs/cgroup";
    r.v2 = true;
    return r;
  }
  struct stat st {};
  if (::stat("/sys/fs/cgroup/pids/cgroup.procs", &st) == 0) {
    // "N:pids:/path" names this process's group in the v1 hierarchy.
    std::istringstream lines(Slurp("/proc/self/cgroup"));
    std::string line, own = "/";
    while (std::getline(lines, line)) {
      auto a = line.find(':'), b = line.find(':', a + 1);
      if (a == std::string::npos || b == std::string::npos) continue;
      if (line.substr(a + 1, b - a - 1) == "pids") own = line.substr(b + 1);
    }
    r.dir = "/sys/fs/cgroup/pids" + (own == "/" ? std::string() : own);
    return r;
  }
  r.why = "no pids controller: cgroup v2 at /sys/fs/cgroup does not offer it and there is no v1 pids hierarchy";
  return r;
}

// One process's pids cgroup; the process goes back to the parent group and
// the group is removed on destruction.
class PidsGroup {
 public:
  PidsGroup(const PidsRoot& root, const std::string& name, pid_t pid)
      : parent_(root.dir), dir_(root.dir + "/" + name + "-" + std::to_string(::getpid())), pid_(pid) {
    if (::mkdir(dir_.c_str(), 0755) != 0) {
      error = "mkdir " + dir_ + ": " + std::strerror(errno);
      return;
    }
    if (!Put(dir_ + "/cgroup.procs", std::to_string(pid))) error = "cannot move " + std::to_string(pid) + " in";
  }
  ~PidsGroup() {
    (void)Put(parent_ + "/cgroup.procs", std::to_string(pid_));
    ::rmdir(dir_.c_str());
  }
  PidsGroup(const PidsGroup&) = delete;
  PidsGroup& operator=(const PidsGroup&) = delete;

  long Current() const { return std::atol(Slurp(dir_ + "/pids.current").c_str()); }
  bool Limit(long n) { return Put(dir_ + "/pids.max", std::to_string(n)); }
  bool Lift() { return Put(dir_ + "/pids.max", "max"); }
  // How often a new task (thread or process) was refused ("max N" in
  // pids.events).
  long Refused() const {
    std::string ev = Slurp(dir_ + "/pids.events");
    auto at = ev.find("max ");
    return at == std::string::npos ? 0 : std::atol(ev.c_str() + at + 4);
  }

  std::string error;

 private:
  std::string parent_, dir_;
  pid_t pid_;
};

// Empty while pid runs, else how it ended.
std::string Ended(Child* c) {
  if (!c) return "gone";
  if (c->Running()) return "";
  int status = c->Wait();
  if (status > 128) return "killed by signal " + std::to_string(status - 128);
  return "exited with " + std::to_string(status);
}

// A job on zyld's "/websocket": its output up to the end, and how it ended
// (a close frame's reason, or the failure).
struct JobOutcome {
  std::string output;
  std::string end;
};

JobOutcome RunJob(int port, const std::string& caFile, const std::string& pair, const std::vector<std::string>& cmd) {
  JobOutcome out;
  try {
    asio::io_context ioc;
    asio::ssl::context ctx(asio::ssl::context::tls_client);
    ctx.load_verify_file(caFile);
    ctx.set_verify_mode(asio::ssl::verify_peer);
    websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws(ioc, ctx);
    auto& low = beast::get_lowest_layer(ws);
    low.expires_after(std::chrono::seconds(30));
    low.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
    ws.next_layer().handshake(asio::ssl::stream_base::client);
    ws.set_option(websocket::stream_base::decorator(
        [pair](websocket::request_type& r) { r.set("X-Zylvanta-Pair", pair); }));
    ws.handshake("127.0.0.1:" + std::to_string(port), "/websocket");
    model::Job j;
    j.Command = cmd;
    ws.text(true);
    ws.write(asio::buffer(zjson::Marshal(j)));
    for (;;) {
      beast::flat_buffer b;
      low.expires_after(std::chrono::seconds(30));
      boost::system::error_code ec;
      ws.read(b, ec);
      if (ec) {
        out.end = ec == websocket::error::closed ? "closed: " + std::string(ws.reason().reason.c_str()) : ec.message();
        return out;
      }
      out.output += beast::buffers_to_string(b.data());
    }
  } catch (const std::exception& e) {
    out.end = e.what();
  }
  return out;
}

class ZylfsThreadLimit : public ZylfsChain {
 protected:
  void SetUp() override {
    root = FindPidsRoot();
    if (!root.why.empty()) GTEST_SKIP() << root.why;
    ZylfsChain::SetUp();
  }
  std::string OnPrem(const std::string& rel) { return dir + "/onprem/tree" + rel; }
  // The three processes, as far as they still run.
  std::string Dead() {
    std::string out;
    for (auto [name, proc] : {std::pair<const char*, Child*>{"zyld", hub.get()},
                              {"zylc", zylc.get()},
                              {"ganesha.nfsd", ganesha->process()}}) {
      std::string e = Ended(proc);
      if (!e.empty()) out += std::string(name) + " " + e + "; ";
    }
    return out;
  }
  // One of each: a fetch of an on-prem file, a file streamed to the
  // on-prem side, a bridge job. Empty when all three did what they should,
  // else what each answered.
  std::string Drive(NfsClient& c, const std::string& tag) {
    std::string failed;
    const std::string fetched = RandomBytes(6 << 20, static_cast<unsigned>(tag.size()));
    WriteFile(OnPrem("/fetch-" + tag + ".bin"), fetched);
    auto got = c.Read("/tree/fetch-" + tag + ".bin");
    if (!got) failed += "fetch: " + c.LastError() + "; ";
    else if (*got != fetched) failed += "fetch: other bytes; ";
    const std::string streamed = RandomBytes(512 << 10, static_cast<unsigned>(tag.size() + 1));
    std::string w = c.CreateAndWrite("/tree/stream/put-" + tag + ".bin", streamed, 0640);
    if (!w.empty()) failed += "stream: " + w + "; ";
    JobOutcome job = RunJob(hubPort, pki.caFile, "chain-pair", {"echo", "job-" + tag});
    if (job.output != "job-" + tag + "\n") failed += "job: [" + job.output + "] " + job.end + "; ";
    return failed;
  }

  PidsRoot root;
};

TEST_F(ZylfsThreadLimit, NoThreadIsAnErrorAnswerAndTheProcessesServeAgain) {
  fs::create_directories(dir + "/onprem/tree/stream");
  WriteFile(dir + "/cache/meta/tree/stream/zylvanta.tstat", "");
  std::string err = StartGanesha(kBudget, false, "Download_Enable = true;", "Writeback_Retry_Ms = 500;");
  ASSERT_TRUE(err.empty()) << err;
  NfsClient c(ganesha->Url("/zyl"), "limited");
  ASSERT_EQ(c.error(), "") << Logs();
  nfs_set_timeout(c.Context(), 120000);

  // Every pool has what one of each needs once; that is the steady count.
  ASSERT_EQ(Drive(c, "warm"), "") << Logs();
  ASSERT_TRUE(testsupport::WaitFor([&] { return ReadFile(OnPrem("/stream/put-warm.bin")).size() == (512u << 10); }))
      << Logs();

  std::vector<std::unique_ptr<PidsGroup>> groups;
  struct Member {
    const char* name;
    pid_t pid;
    long room;  // beyond the steady count
  } members[] = {{"zyld", hub->pid(), 1}, {"zylc", zylc->pid(), 0}, {"ganesha", ganesha->pid(), 0}};
  for (const auto& m : members) {
    groups.push_back(std::make_unique<PidsGroup>(root, std::string("zyl-") + m.name, m.pid));
    ASSERT_EQ(groups.back()->error, "") << m.name;
  }
  for (std::size_t i = 0; i < groups.size(); ++i) {
    long steady = groups[i]->Current();
    ASSERT_GT(steady, 0) << members[i].name;
    ASSERT_TRUE(groups[i]->Limit(steady + members[i].room)) << members[i].name;
  }

  // Under the limits each answers, with an error where it had no thread.
  std::string limited = Drive(c, "limited");
  std::string refused;
  long anyRefused = 0;
  for (std::size_t i = 0; i < groups.size(); ++i) {
    refused += std::string(members[i].name) + " refused " + std::to_string(groups[i]->Refused()) + "; ";
    anyRefused += groups[i]->Refused();
  }
  EXPECT_EQ(Dead(), "") << "under the limits: " << limited << refused << "\n" << Logs() << "--- zyld\n" << hub->Log();
  EXPECT_GT(anyRefused, 0) << "no process met its limit: " << limited;
  std::cout << "under the limits: " << (limited.empty() ? "all served" : limited) << "\n" << refused << "\n";

  for (auto& g : groups) ASSERT_TRUE(g->Lift());
  // Lifted: a new session of each kind is served whole.
  std::string again;
  (void)testsupport::WaitFor([&] {
    again = Drive(c, "again" + std::to_string(again.size()));
    return again.empty() || !Dead().empty();
  });
  EXPECT_EQ(again, "") << Logs();
  EXPECT_EQ(Dead(), "");
}

}  // namespace
