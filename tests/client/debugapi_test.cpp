// The debug API of a running zylc, end to end: the real zyld (data role),
// zylc started through a link (so that it finds a fixture zylsnap), and a
// cloud-side client in this process that serves a fixture cache tree.
// Requests go through curl, as an operator's would.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>

#include "app/zylrpc/snapshot_c.h"
#include "pkg/clib/client.h"
#include "pkg/clib/dbgapi.h"
#include "pkg/util/subproc/subproc.h"
#include "pkg/zysh/zysh.h"
#include "tests/client/harness.h"
#include "tests/client/procs.h"
#include "tests/support/files.h"
#include "tests/support/tls.h"
#include "tests/support/wsserver.h"

using namespace clienttest;
namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace beast = boost::beast;

namespace {

using testsupport::WriteFile;
using testsupport::ReadFile;

// A 184-byte cache record whose header names the content's location.
void WriteRecord(const std::string& path, std::uint32_t location) {
  std::string rec(184, '\0');
  zylrpc::ZylHeader h;
  h.CurrentLocation = location;
  h.SyncTime = 1700000000;
  h.Encode(reinterpret_cast<unsigned char*>(rec.data()));
  WriteFile(path, rec);
}

struct Http {
  int code = 0;
  std::string body;
};

// A run service on a TLS websocket that answers every job with one message.
struct RunService {
  explicit RunService(const testsupport::TestPki& pki)
      : server(pki, [this](std::shared_ptr<testsupport::WsConn> c) { return session(std::move(c)); }) {}
  ~RunService() { server.Stop(); }
  asio::awaitable<void> session(std::shared_ptr<testsupport::WsConn> c) {
    {
      std::lock_guard lk(mu);
      pairs.emplace_back(c->req["X-Zylvanta-Pair"]);
    }
    auto [aec] = co_await c->ws.async_accept(c->req, asio::as_tuple(asio::use_awaitable));
    if (aec) co_return;
    beast::flat_buffer in;
    auto [ec, n] = co_await c->ws.async_read(in, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    {
      std::lock_guard lk(mu);
      jobs.push_back(beast::buffers_to_string(in.data()));
    }
    c->ws.binary(true);
    std::string out = "ran it\n";
    co_await c->ws.async_write(asio::buffer(out), asio::as_tuple(asio::use_awaitable));
    (void)co_await c->ws.async_read(in, asio::as_tuple(asio::use_awaitable));
  }
  std::mutex mu;
  std::vector<std::string> pairs, jobs;
  testsupport::WsServer server;
};

class DebugApi : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = testsupport::MakeTempDir("zylc-dbg-");
    pki = MakeZyldPki(dir);
    MakeZylcDir(dir, pki.caFile);
    MakeCache();
    // zylc is started as <dir>/launch -> bin/zylc (a relative link to a copy
    // of the program), next to which the fixture copier lies. Its working
    // directory <dir>/zylc has a bin/zylsnap of its own, which a copier
    // looked up through the link's text relative to the working directory
    // would run.
    fs::create_directories(dir + "/bin");
    fs::copy_file(ZYLC_BIN, dir + "/bin/zylc");
    fs::create_symlink("bin/zylc", dir + "/launch");
    WriteFile(dir + "/bin/zylsnap", "#!/bin/sh\nprintf '%s\\n' \"$@\" > " + dir +
                                        "/argv.txt\necho copied\necho note >&2\n");
    ::chmod((dir + "/bin/zylsnap").c_str(), 0755);
    WriteFile(dir + "/zylc/bin/zylsnap", "#!/bin/sh\ntouch " + dir + "/planted-ran\n");
    ::chmod((dir + "/zylc/bin/zylsnap").c_str(), 0755);

    server = testsupport::StartDataZyld(ZYLD_BIN, dir, Env());
    ASSERT_TRUE(server->serving()) << server->Log();
    port = server->port();
    dport = FreePort();
    zylc = std::make_unique<Child>(
        std::vector<std::string>{dir + "/launch", "--url", "127.0.0.1", "--port", std::to_string(port), "--pair",
                                 "the-pair", "--VPN", "--debugport", std::to_string(dport)},
        dir + "/zylc", Env(), dir + "/zylc.log");
    ASSERT_TRUE(WaitFor([&] { return zylc->Count("Connection is Ready") >= 1; })) << zylc->Log();
    ASSERT_TRUE(WaitFor([&] { return CanConnect(dport); })) << zylc->Log();
    gate = std::make_unique<Gate>(port);
    auto conf = command::NewClientConfig("127.0.0.1", std::to_string(gate->port()), "", "0", false, "", false,
                                         "the-pair", 10, false);
    conf->Server.Cert = pki.caFile;
    cloud = std::make_unique<LoopClient>(conf, clib::Options{.tick = std::chrono::milliseconds(200)});
    cloud->Start();
    ASSERT_TRUE(WaitFor([&] { return cloud->client->State() == "ready"; }));
  }
  void TearDown() override {
    cloud.reset();
    gate.reset();
    zylc.reset();
    server.reset();
    fs::remove_all(dir);
  }
  static std::vector<std::string> Env() { return {"PATH=/usr/bin:/bin", "HOME=/nonexistent"}; }

  void MakeCache() {
    root = dir + "/cache/acme-proj/cache_dir";
    std::string d = root + "/data", m = root + "/meta";
    fs::create_directories(d + "/sub");
    fs::create_directories(m + "/sub");
    content = std::string(3 << 20, '\0');
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 31 + i / 997);
    WriteFile(d + "/f.txt", content);
    ::chmod((d + "/f.txt").c_str(), 0640);
    WriteFile(d + "/remote.txt", "");
    WriteFile(d + "/unlisted.txt", "u");
    WriteFile(d + "/sub/g.bin", "g");
    fs::create_symlink("f.txt", d + "/ln");
    timespec ts[2] = {{1600000000, 0}, {1600000321, 0}};
    ::utimensat(AT_FDCWD, (d + "/ln").c_str(), ts, AT_SYMLINK_NOFOLLOW);
    WriteRecord(m + "/f.txt.stat", 2);
    WriteRecord(m + "/remote.txt.stat", 4);
    WriteRecord(m + "/ln.stat", 2);
    fs::create_symlink("ln.stat", m + "/ln");
    WriteRecord(m + "/sub.stat", 2);
    WriteRecord(m + "/sub/g.bin.stat", 2);
    fs::create_directories(dir + "/out");
    fs::create_directories(dir + "/repo");
  }

  Http Curl(const std::string& pathAndQuery, const std::string& method = "GET", const std::string& body = "",
            const std::vector<std::string>& headers = {}, int debugPort = 0) {
    subproc::Options o;
    o.argv = {"/usr/bin/curl", "-s", "-g", "-X", method, "-w", "\n%{http_code}", "--max-time", "120"};
    for (const auto& h : headers) o.argv.insert(o.argv.end(), {"-H", h});
    if (!body.empty()) o.argv.insert(o.argv.end(), {"-H", "Content-Type: application/json", "--data-binary", body});
    o.argv.push_back("http://127.0.0.1:" + std::to_string(debugPort ? debugPort : dport) + pathAndQuery);
    o.env = Env();
    auto out = subproc::Run(o);
    Http h;
    auto nl = out.out.rfind('\n');
    if (nl == std::string::npos) return h;
    h.body = out.out.substr(0, nl);
    h.code = std::atoi(out.out.c_str() + nl + 1);
    return h;
  }
  std::string Q(const std::string& s) { return httpx::QueryEscape(s); }

  std::string dir, root, content;
  testsupport::TestPki pki;
  int port = 0, dport = 0;
  std::unique_ptr<Zyld> server;
  std::unique_ptr<Child> zylc;
  std::unique_ptr<Gate> gate;
  std::unique_ptr<LoopClient> cloud;
};

}  // namespace

TEST_F(DebugApi, MethodsThroughCurl) {
  auto list = Curl("/");
  ASSERT_EQ(list.code, 200);
  std::vector<zysh::Dbgfn> fns;
  ASSERT_FALSE(zjson::Unmarshal(list.body, fns)) << list.body;
  std::vector<std::string> cookies;
  for (const auto& f : fns) cookies.push_back(f.Cookie);
  EXPECT_EQ(cookies, (std::vector<std::string>{"debug_ConnectTunnel", "debug_DestroyAll", "debug_Download_dir",
                                                "debug_Get_attributes", "debug_Get_file", "debug_Get_link",
                                                "debug_Get_metadir", "debug_Get_readdir", "debug_IdleTimeout",
                                                "debug_Snapshot", "debug_Update_infra"}));
  ASSERT_EQ(fns.size(), 11u);
  EXPECT_EQ(fns[4].Fns, (std::vector<std::string>{"Get", "file"}));
  EXPECT_EQ(zjson::Marshal(fns[4].Fargs),
            R"([{"Argname":"Pair","Argpre":""},{"Argname":"Filename","Argpre":""},{"Argname":"Loc_dirname","Argpre":"Loc"}])");

  std::string data = root + "/data";
  std::string p = "pair=the-pair";
  struct Case {
    std::string name, target, method;
    int code;
    std::string body;  // "*" when checked below
  } cases[] = {
      {"get file", "/debug/Get_file?" + p + "&filename=" + Q(data + "/f.txt") + "&loc_dirname=" + Q(dir + "/out/f.txt"),
       "GET", 200, R"("success")"},
      {"get link", "/debug/Get_link?" + p + "&linkname=" + Q(data + "/ln"), "GET", 200, R"("f.txt")"},
      {"get attributes", "/debug/Get_attributes?" + p + "&filename=" + Q(data + "/f.txt"), "GET", 200, "*"},
      {"get metadir", "/debug/Get_metadir?" + p + "&mountpath=" + Q(root) + "&metadir=" + Q(root + "/meta/sub"),
       "GET", 200, "*"},
      {"wrong pair", "/debug/Get_file?pair=other&filename=x&loc_dirname=" + Q(dir + "/out/never"), "GET", 200,
       R"("Auth Pair Failed")"},
      {"unknown method", "/debug/Get_everything?" + p + "&filename=x", "GET", 200, R"("")"},
      {"missing keys", "/debug/Get_file?filename=x", "GET", 404, "404 page not found\n"},
      {"wrong method", "/debug/Get_attributes?" + p + "&filename=x", "POST", 405, ""},
      {"attributes of a missing file", "/debug/Get_attributes?" + p + "&filename=" + Q(data + "/none"), "GET", 200,
       "null"},
      {"destroy with another command", "/debug/DestroyAll?" + p + "&command=destroy", "GET", 200,
       R"("DestroyAll  Failed")"},
      {"tunnel of an unknown life", "/debug/ConnectTunnel?" + p + "&Life=Permanent&Params=", "GET", 200,
       R"("TunnelArg Failed")"},
      {"idle value not a number", "/debug/IdleTimeout?" + p + "&zylrunpath=z&project=q&idletime=2h", "GET", 200,
       R"("IdleTimeout incorrect value: 2h")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto h = Curl(c.target, c.method);
    EXPECT_EQ(h.code, c.code);
    if (c.body != "*") {
      EXPECT_EQ(h.body, c.body);
    }
    if (c.name == "get attributes") {
      clib::StatTargetLink st;
      ASSERT_FALSE(zjson::Unmarshal(h.body, st)) << h.body;
      EXPECT_EQ(st.Stat.Name, "f.txt");
      EXPECT_EQ(st.Stat.Size, static_cast<std::int64_t>(content.size()));
    }
    if (c.name == "get metadir") {
      std::vector<zylrpc::ZylMetaInfo> recs;
      ASSERT_FALSE(zjson::Unmarshal(h.body, recs)) << h.body;
      ASSERT_EQ(recs.size(), 1u);
      EXPECT_EQ(recs[0].Name, "g.bin.stat");
      EXPECT_EQ(recs[0].Zyl.CurrentLocation, 2u);
      EXPECT_EQ(recs[0].Zyl.SyncTime, 1700000000u);
    }
  }
  EXPECT_EQ(ReadFile(dir + "/out/f.txt"), content);
  struct stat st {};
  ASSERT_EQ(::stat((dir + "/out/f.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_FALSE(fs::exists(dir + "/out/never"));
}

// Every method answers a wrong pairing key with the same text, also those
// whose result is a record or a list, and calls nothing.
TEST_F(DebugApi, EveryMethodRefusesAWrongPair) {
  std::string never = Q(dir + "/out/never");
  struct Case {
    std::string method, query;  // the query without the pair
  } cases[] = {
      {"ConnectTunnel", "Life=permanent&Params=-h"},
      {"DestroyAll", "command=destroy_all"},
      {"Download_dir", "cachedir=c&customer=a&name=p&src=f.txt&dst=" + never +
                           "&filter=&url=u&port=1&debug=0&remote_repo_path=r"},
      {"Get_attributes", "filename=" + Q(root + "/data/f.txt")},
      {"Get_file", "filename=" + Q(root + "/data/f.txt") + "&loc_dirname=" + never},
      {"Get_link", "linkname=" + Q(root + "/data/ln")},
      {"Get_metadir", "mountpath=" + Q(root) + "&metadir=" + Q(root + "/meta/sub")},
      {"Get_readdir", "dirname=" + Q(root + "/data")},
      {"IdleTimeout", "zylrunpath=z&project=q&idletime=0"},
      {"Snapshot", "mount_paths=%2Fdata&paths=&upload_filter=&download_filter=&upload_depth=&download_depth="
                   "&sync_depth=&hybrid_depth=&upload_include=&upload_exclude=&download_include="
                   "&download_exclude=&hybrid_include=&hybrid_exclude=&reset_log_tag=&reset_appendlog="
                   "&stream_depth="},
      {"Update_infra", "infrafile=" + Q(dir + "/infra.json")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    auto h = Curl("/debug/" + c.method + "?pair=other&" + c.query);
    EXPECT_EQ(h.code, 200);
    EXPECT_EQ(h.body, R"("Auth Pair Failed")");
  }
  EXPECT_FALSE(fs::exists(dir + "/out/never"));
  EXPECT_TRUE(zylc->Running()) << "DestroyAll with a wrong pair ends nothing";
}

namespace {
int snapshotResult = 0;
int SnapshotRoutine(struct Snapshot* r, int size, char* out, char* err) {
  std::snprintf(out, static_cast<size_t>(size), "Snapshot time set for %s ", r->mount_point);
  std::snprintf(err, static_cast<size_t>(size), "%s", snapshotResult ? "lookup_export failed for /tree/x" : "");
  return snapshotResult;
}
}  // namespace

// The peer reports a refused snapshot in its answer's error, with a code of
// 0: the debug API answers that as a failure, keeping what the peer wrote.
TEST_F(DebugApi, SnapshotAnswersThePeersRefusal) {
  zyl_register_snapshot_routine(SnapshotRoutine);
  std::string q = "/debug/Snapshot?pair=the-pair&mount_paths=%2Ftree&paths=%2Ftree%2Fx&upload_filter="
                  "&download_filter=&upload_depth=&download_depth=&sync_depth=&hybrid_depth=&upload_include="
                  "&upload_exclude=&download_include=&download_exclude=&hybrid_include=&hybrid_exclude="
                  "&reset_log_tag=&reset_appendlog=&stream_depth=";
  struct Case {
    int result;
    std::string body;
  } cases[] = {
      {0, R"({"stdout":"Snapshot time set for /tree ","error":"Success"})"},
      {1, R"({"stdout":"Snapshot time set for /tree ","stderr":"lookup_export failed for /tree/x","error":"Failed"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.result);
    snapshotResult = c.result;
    auto h = Curl(q);
    EXPECT_EQ(h.code, 200);
    EXPECT_EQ(h.body, c.body);
  }
  snapshotResult = 0;
  zyl_register_snapshot_routine(nullptr);
}

TEST_F(DebugApi, DownloadDirBranches) {
  auto download = [&](const std::string& src, const std::string& dst, const std::string& filter,
                      const std::string& debug, const std::string& pair = "the-pair") {
    return Curl("/debug/Download_dir?pair=" + pair + "&cachedir=" + Q(dir + "/cache") + "&customer=acme&name=proj&src=" +
                Q(src) + "&dst=" + Q(dst) + "&filter=" + Q(filter) + "&url=127.0.0.1&port=" + std::to_string(dport) +
                "&debug=" + debug + "&remote_repo_path=" + Q(dir + "/repo"));
  };
  struct Case {
    std::string name, src, dst, filter, debug, body, pair = "the-pair";
  } cases[] = {
      {"file to the default destination", "f.txt", "", "", "0", R"("success")"},
      {"link", "ln", dir + "/out/ln", "", "0", R"("Sync finished successfully")"},
      {"list only", "f.txt", dir + "/out/listed.txt", "--list^" + dir + "/list.txt", "0",
       R"("List finished successfully")"},
      {"content still remote", "remote.txt", dir + "/out/remote.txt", "", "0",
       R"("file was not uploaded/precached")"},
      {"attributes fail", "absent.txt", dir + "/out/absent.txt", "", "0",
       R"("Error accessing file )" + root + R"(/data/absent.txt")"},
      {"not in the listing", "unlisted.txt", dir + "/out/unlisted.txt", "", "0", R"("Sync finished successfully")"},
      {"directory", "sub", dir + "/tgt/out", "--R", "0", R"("copied\nnote\n")"},
      {"wrong pair", "f.txt", dir + "/out/nope", "", "0", R"("Auth Pair Failed")", "other"},
  };
  WriteFile(dir + "/list.txt", "old content that is longer\n");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto h = download(c.src, c.dst, c.filter, c.debug, c.pair);
    EXPECT_EQ(h.code, 200);
    EXPECT_EQ(h.body, c.body);
  }
  EXPECT_EQ(ReadFile(dir + "/repo/f.txt"), content);
  EXPECT_EQ(fs::read_symlink(dir + "/out/ln"), "f.txt");
  struct stat lst {};
  ASSERT_EQ(::lstat((dir + "/out/ln").c_str(), &lst), 0);
  EXPECT_EQ(lst.st_mtim.tv_sec, 1600000321);
  EXPECT_EQ(ReadFile(dir + "/list.txt"), dir + "/out/listed.txt\n");
  EXPECT_FALSE(fs::exists(dir + "/out/listed.txt"));
  EXPECT_FALSE(fs::exists(dir + "/out/remote.txt"));
  EXPECT_FALSE(fs::exists(dir + "/out/nope"));
  EXPECT_FALSE(fs::exists(dir + "/out/unlisted.txt"));
  std::string want;
  for (const std::string& a :
       {std::string("--R"), std::string("-r"), std::string("1"), std::string("-f"), std::string("log"),
        std::string("-w"), std::string("16"), std::string("--url"), std::string("127.0.0.1"), std::string("--port"),
        std::to_string(dport), std::string("--pair"), std::string("the-pair"), std::string("-q"),
        "download:" + root + ":sub", "download:" + dir + "/tgt:sub"})
    want += a + "\n";
  EXPECT_EQ(ReadFile(dir + "/argv.txt"), want);
  EXPECT_FALSE(fs::exists(dir + "/planted-ran")) << "the copier beside the program runs, not one under the working directory";

  // Debug on: "-d" and empty filter pieces kept.
  auto h = download("sub", dir + "/tgt/out", "^--R", "1");
  EXPECT_EQ(h.body, R"("copied\nnote\n")");
  auto args = ReadFile(dir + "/argv.txt");
  EXPECT_EQ(args.rfind("\n--R\n-r\n", 0), 0u) << args;
  EXPECT_NE(args.find("\n-d\n"), std::string::npos) << args;
}

TEST_F(DebugApi, JobQueueResultOnALaterRequest) {
  RunService svc(pki);
  model::Jobqueue jq;
  jq.Job.Command = {"true"};
  jq.SRUrl = "ws://127.0.0.1:" + std::to_string(svc.server.port()) + "/websocket";
  auto first = Curl("/jobqueue", "GET", zjson::Marshal(jq), {"X-Zylvanta-Pair: the-pair"});
  EXPECT_EQ(first.code, 200);
  std::string got = first.body == R"("")" ? "" : first.body;
  // Each later request hands over what has come in since.
  WaitFor(
      [&] {
        if (got.find("ran it") != std::string::npos) return true;
        model::Jobqueue none;
        none.SRUrl = "ws://127.0.0.1:1/websocket";  // fails at once
        got += Curl("/jobqueue", "GET", zjson::Marshal(none)).body;
        return false;
      },
      std::chrono::seconds(10));
  EXPECT_NE(got.find(R"(ran it\n)"), std::string::npos) << got;
  {
    std::lock_guard lk(svc.mu);
    ASSERT_FALSE(svc.pairs.empty());
    EXPECT_EQ(svc.pairs[0], "the-pair");
    EXPECT_EQ(svc.jobs[0], zjson::Marshal(jq.Job));
  }
  auto bad = Curl("/jobqueue", "GET", "not json");
  EXPECT_EQ(bad.code, 400);

  // Jobs that get the job run but no credential: to a run service on
  // another host than the configured hub ("localhost" against "127.0.0.1",
  // the same server), and to the hub from a caller that did not give the
  // pairing string (any local process could post one).
  model::Jobqueue other = jq;
  other.SRUrl = "ws://localhost:" + std::to_string(svc.server.port()) + "/websocket";
  struct Case {
    std::string name;
    model::Jobqueue job;
    std::vector<std::string> headers;
  } cases[] = {
      {"another host", other, {"X-Zylvanta-Pair: the-pair"}},
      {"no pair given", jq, {}},
      {"a wrong pair", jq, {"X-Zylvanta-Pair: the-pai"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t before;
    {
      std::lock_guard lk(svc.mu);
      before = svc.pairs.size();
    }
    Curl("/jobqueue", "GET", zjson::Marshal(c.job), c.headers);
    WaitFor(
        [&] {
          std::lock_guard lk(svc.mu);
          return svc.pairs.size() > before;
        },
        std::chrono::seconds(10));
    std::lock_guard lk(svc.mu);
    ASSERT_GT(svc.pairs.size(), before);
    EXPECT_EQ(svc.pairs[before], "");
  }
}

// A destination that is not a regular file is never replaced nor written
// through; a fetch that fails leaves the file that was there; a fetch that
// succeeds replaces it whole.
TEST_F(DebugApi, GetFileKeepsTheDestinationUntilComplete) {
  std::string data = root + "/data", out = dir + "/out";
  std::string victim = dir + "/victim";
  WriteFile(victim, "precious");
  ::chmod(victim.c_str(), 0600);
  fs::create_symlink(victim, out + "/link");
  ASSERT_EQ(::mkfifo((out + "/fifo").c_str(), 0644), 0);
  fs::create_directories(out + "/emptydir");
  WriteFile(out + "/old.txt", "old content");
  WriteFile(dir + "/repo/sub", "the on-prem original");
  struct Case {
    std::string name, remote, dst, body;
  } cases[] = {
      {"through a link", data + "/f.txt", out + "/link", "null"},
      {"over a FIFO", data + "/f.txt", out + "/fifo", "null"},
      {"over an empty directory", data + "/f.txt", out + "/emptydir", "null"},
      {"a remote directory over a file", data + "/sub", out + "/old.txt", "null"},
      {"a regular file", data + "/f.txt", out + "/new.txt", R"("success")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto h = Curl("/debug/Get_file?pair=the-pair&filename=" + Q(c.remote) + "&loc_dirname=" + Q(c.dst));
    EXPECT_EQ(h.code, 200);
    EXPECT_EQ(h.body, c.body);
  }
  EXPECT_EQ(ReadFile(victim), "precious");
  struct stat st {};
  ASSERT_EQ(::stat(victim.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_TRUE(fs::is_symlink(out + "/link"));
  EXPECT_TRUE(fs::is_fifo(out + "/fifo"));
  EXPECT_TRUE(fs::is_directory(out + "/emptydir"));
  EXPECT_EQ(ReadFile(out + "/old.txt"), "old content");
  EXPECT_EQ(ReadFile(out + "/new.txt"), content);

  // Download_dir's file branch: its default destination is the on-prem
  // original, kept when the fetch fails; a link there is refused.
  auto download = [&](const std::string& src, const std::string& dst) {
    return Curl("/debug/Download_dir?pair=the-pair&cachedir=" + Q(dir + "/cache") + "&customer=acme&name=proj&src=" +
                Q(src) + "&dst=" + Q(dst) + "&filter=&url=127.0.0.1&port=" + std::to_string(dport) +
                "&debug=0&remote_repo_path=" + Q(dir + "/repo"));
  };
  fs::create_symlink(victim, dir + "/repo/f.txt");
  EXPECT_EQ(download("f.txt", "").body, "null");
  EXPECT_TRUE(fs::is_symlink(dir + "/repo/f.txt"));
  EXPECT_EQ(ReadFile(victim), "precious");
  fs::remove(dir + "/repo/f.txt");
  EXPECT_EQ(download("f.txt", "").body, R"("success")");
  EXPECT_EQ(ReadFile(dir + "/repo/f.txt"), content);
  ASSERT_EQ(::lstat((dir + "/repo/f.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  // No temporary is left beside any destination.
  for (const auto& d : {out, dir + "/repo"})
    for (const auto& e : fs::directory_iterator(d))
      EXPECT_EQ(e.path().filename().string().find(".zylc."), std::string::npos) << e.path();
}

// A destination that its caller removes while the fetch runs (the copier
// does so with its own temporary when its call to this API runs out of
// time) is not made again when the fetch completes: nothing is left behind.
TEST_F(DebugApi, GetFileDoesNotRemakeADestinationRemovedMeanwhile) {
  // The remote file is a FIFO: its content comes only when this test writes it.
  std::string slow = root + "/data/slow";
  ASSERT_EQ(::mkfifo(slow.c_str(), 0644), 0);
  std::string dst = dir + "/out/.copier.tmp";
  WriteFile(dst, "");
  auto pending = std::async(std::launch::async, [&] {
    return Curl("/debug/Get_file?pair=the-pair&filename=" + Q(slow) + "&loc_dirname=" + Q(dst));
  });
  auto temporaryThere = [&] {
    for (const auto& e : fs::directory_iterator(dir + "/out"))
      if (e.path().filename().string().starts_with(".zylc.")) return true;
    return false;
  };
  ASSERT_TRUE(WaitFor(temporaryThere)) << zylc->Log();
  ASSERT_TRUE(fs::remove(dst));
  {
    std::ofstream w(slow, std::ios::binary);
    w << "late content";
  }
  auto h = pending.get();
  EXPECT_EQ(h.code, 200);
  EXPECT_EQ(h.body, "null");
  EXPECT_FALSE(fs::exists(dst)) << "made again with: " << ReadFile(dst);
  EXPECT_FALSE(temporaryThere());
}

// Web pages and rebound names reach no route; a copier that fails makes
// Download_dir answer its failure.
TEST_F(DebugApi, ForeignPagesAndFailedCopies) {
  std::string target = "/debug/Get_file?pair=the-pair&filename=" + Q(root + "/data/f.txt") +
                       "&loc_dirname=" + Q(dir + "/out/page.txt");
  struct Case {
    std::string name;
    std::vector<std::string> headers;
  } cases[] = {
      {"another site's page", {"Origin: http://evil.example"}},
      {"a cross-site fetch", {"Sec-Fetch-Site: cross-site"}},
      {"a rebound name", {"Host: evil.example:" + std::to_string(dport)}},
      {"another port", {"Host: 127.0.0.1:1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Curl(target, "GET", "", c.headers).code, 403);
    EXPECT_EQ(Curl("/debug/DestroyAll?pair=the-pair&command=destroy_all", "GET", "", c.headers).code, 403);
    EXPECT_EQ(Curl("/jobqueue", "GET", "{}", c.headers).code, 403);
  }
  EXPECT_FALSE(fs::exists(dir + "/out/page.txt"));
  EXPECT_EQ(Curl(target, "GET", "", {"Host: localhost:" + std::to_string(dport)}).body, R"("success")");

  WriteFile(dir + "/bin/zylsnap", "#!/bin/sh\necho 'nothing stored'\nexit 1\n");
  auto h = Curl("/debug/Download_dir?pair=the-pair&cachedir=" + Q(dir + "/cache") +
                "&customer=acme&name=proj&src=sub&dst=" + Q(dir + "/tgt/out") + "&filter=&url=127.0.0.1&port=" +
                std::to_string(dport) + "&debug=0&remote_repo_path=" + Q(dir + "/repo"));
  EXPECT_EQ(h.body, R"("cmd.Run() failed: nothing stored\n")") << zylc->Log();
  EXPECT_TRUE(zylc->Running());
}

// A client without a pair setting (every sign-on client unless one is set)
// serves no debug method to anyone, and says why.
TEST_F(DebugApi, NoPairSettingRefusesEveryMethod) {
  // No hub answers it: the client keeps trying while its debug API serves.
  int nport = FreePort(), nowhere = FreePort();
  Child bare({dir + "/launch", "--url", "127.0.0.1", "--port", std::to_string(nowhere), "--VPN", "--debugport",
              std::to_string(nport)},
             dir + "/zylc", Env(), dir + "/bare.log");
  ASSERT_TRUE(WaitFor([&] { return CanConnect(nport) || !bare.Running(); })) << bare.Log();
  ASSERT_TRUE(bare.Running()) << bare.Log();
  WriteFile(dir + "/out/kept.txt", "kept");
  for (const auto& q : std::vector<std::string>{
           "/debug/Get_file?pair=&filename=" + Q(root + "/data/f.txt") + "&loc_dirname=" + Q(dir + "/out/kept.txt"),
        std::string("/debug/DestroyAll?pair=&command=destroy_all"),
        std::string("/debug/ConnectTunnel?pair=&Life=permanent&Params=-h"),
        "/debug/Download_dir?pair=&cachedir=c&customer=a&name=p&src=f.txt&dst=" + Q(dir + "/out/kept.txt") +
            "&filter=&url=u&port=1&debug=0&remote_repo_path=r"}) {
    SCOPED_TRACE(q);
    auto h = Curl(q, "GET", "", {}, nport);
    EXPECT_EQ(h.code, 403);
    EXPECT_EQ(h.body.rfind(R"("Auth Pair Failed: this client has no pair setting)", 0), 0u) << h.body;
  }
  EXPECT_EQ(ReadFile(dir + "/out/kept.txt"), "kept");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(bare.Running()) << bare.Log();
  EXPECT_NE(bare.Log().find("this client has no pair setting"), std::string::npos) << bare.Log();
}

// The retries of a method while the connection is not ready, with the
// pause between attempts shortened.
TEST_F(DebugApi, RetriesWhileNotReady) {
  WriteFile(dir + "/tree-file", "x");
  auto& c = *cloud->client;
  gate->Shut();
  ASSERT_TRUE(WaitFor([&] { return c.State() != "ready"; }));

  struct Case {
    std::string name;
    int openAfter;  // the gate opens at this wait; 0: never
    int waits;
    bool ok;
  } cases[] = {{"never ready", 0, 15, false}, {"ready after three waits", 3, 3, true}};
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    int waits = 0;
    clib::DbgHooks hooks;
    hooks.wait = [&](std::chrono::seconds s) {
      EXPECT_EQ(s, std::chrono::seconds(60));
      if (++waits == cs.openAfter) {
        gate->Open();
        ASSERT_TRUE(WaitFor([&] { return c.State() == "ready"; }));
      }
    };
    clib::Dbgapi api(cloud->client, "the-pair", hooks);
    auto r = api.Get_attributes({"the-pair", dir + "/tree-file"});
    EXPECT_EQ(waits, cs.waits);
    EXPECT_EQ(r.value.has_value(), cs.ok);
    if (cs.ok) {
      EXPECT_FALSE(r.err) << r.err.text();
      EXPECT_EQ(r.value->Stat.Size, 1);
    } else {
      EXPECT_EQ(r.err.text(), "Failed: Remote connection not ready");
    }
  }
}

// DestroyAll ends the process: in a child process of the test.
TEST(DebugMethods, DestroyAllEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto conf = command::NewClientConfig("127.0.0.1", "1", "", "0", false, "", false, "p", 10, false);
  EXPECT_EXIT(
      {
        auto c = clib::Client::New(conf);
        clib::DbgHooks hooks;
        hooks.destroyDelay = std::chrono::milliseconds(50);
        clib::Dbgapi api(c, "p", hooks);
        auto r = api.DestroyAll({"p", "destroy_all"});
        if (r.value || r.err) std::_Exit(3);
        for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
      },
      ::testing::ExitedWithCode(0), "");
  auto c = clib::Client::New(conf);
  clib::Dbgapi api(c, "p");
  struct Case {
    std::string pair, command, value, err;
  } cases[] = {{"p", "", "DestroyAll  Failed", "Failed: Unknown command: "},
               {"p", "destroy", "DestroyAll  Failed", "Failed: Unknown command: destroy"},
               {"q", "destroy_all", "Auth Pair Failed", "Failed: Auth Pair not matching"}};
  for (const auto& cs : cases) {
    auto r = api.DestroyAll({cs.pair, cs.command});
    EXPECT_EQ(r.value.value_or("<none>"), cs.value);
    EXPECT_EQ(r.err.text(), cs.err);
  }
}

// The idle timer with a short hour: the destroy command starts on a tick
// without any on-prem request, and the timer stops on request.
TEST(DebugMethods, IdleTimer) {
  auto dir = testsupport::MakeTempDir("zylc-idle-");
  std::string tool = dir + "/zylrun", out = dir + "/ran.txt";
  WriteFile(tool, "#!/bin/sh\necho \"$@\" >> " + out + "\n");
  ::chmod(tool.c_str(), 0755);
  auto conf = command::NewClientConfig("127.0.0.1", "1", "", "0", false, "", false, "p", 10, false);
  auto c = clib::Client::New(conf);
  clib::DbgHooks hooks;
  hooks.hour = std::chrono::milliseconds(50);
  clib::Dbgapi api(c, "p", hooks);
  auto idle = [&](const std::string& v, const std::string& runpath = "") {
    return api.IdleTimeout({"p", runpath, "proj", v}).value.value_or("<none>");
  };
  EXPECT_EQ(idle("0"), "Idle Timer checked");
  EXPECT_EQ(idle("x1"), "IdleTimeout incorrect value: x1");
  zylrpc::OnpremIdle = true;
  EXPECT_EQ(idle("1", tool), "Idle Timer started");
  ASSERT_TRUE(WaitFor([&] { return ReadFile(out).find("project destroy_all proj\n") != std::string::npos; }));
  // A later start keeps the run path of the first.
  auto lines = [&] {
    std::string t = ReadFile(out);
    return std::count(t.begin(), t.end(), '\n');
  };
  auto before = lines();
  EXPECT_EQ(idle("2", dir + "/elsewhere"), "Idle Timer started");
  EXPECT_TRUE(WaitFor([&] { return lines() > before; }));
  EXPECT_EQ(idle("0"), "Idle Timer stopped");
  EXPECT_EQ(idle("-1"), "Idle Timer stopped");
  // A destroy command launched just before the stop is its own process and
  // may still be writing: wait until none is left, then nothing more may come.
  // A child of this process that has not exited counts, whether it runs the
  // tool yet or is still between fork and exec.
  auto toolRunning = [&] {
    const std::string me = std::to_string(::getpid());
    for (const auto& e : fs::directory_iterator("/proc")) {
      const std::string name = e.path().filename();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::ifstream in(e.path() / "stat");
      std::string stat((std::istreambuf_iterator<char>(in)), {});
      auto close = stat.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream rest(stat.substr(close + 1));
      std::string state, ppid;
      rest >> state >> ppid;
      if (ppid == me && state != "Z") return true;
    }
    return false;
  };
  ASSERT_TRUE(WaitFor([&] { return !toolRunning(); }));
  auto ran = ReadFile(out);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(ReadFile(out), ran) << "a stopped timer starts nothing";
  // Hours that no clock can count up to are refused, not wrapped into an
  // interval that ticks at once.
  for (const std::string v : {"99999999999999", "9223372036854775807"}) {
    SCOPED_TRACE(v);
    EXPECT_EQ(idle(v), "IdleTimeout incorrect value: " + v);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(idle("0"), "Idle Timer stopped");
    EXPECT_EQ(ReadFile(out), ran) << "a refused value starts nothing";
  }
  fs::remove_all(dir);
}
