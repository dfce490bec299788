// The whole chain on loopback for tests: zyld (hub), zylc serving an
// on-prem tree, and Debian's NFS daemon with the module's cached export.
// The deployment layout: the on-prem directory "tree" lies in the remote
// root <dir>/onprem; the export's Path is the data root's "tree", and the
// served directory's entries appear at /zyl/tree.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "tests/support/files.h"
#include "tests/support/net.h"
#include "tests/support/tls.h"
#include "tests/support/zyld.h"
#include "tests/zylfs/ganesha.h"

namespace zylfstest {
namespace fs = std::filesystem;

using testsupport::ReadFile;
using testsupport::WriteFile;

// size bytes of a pattern that steps by step and never holds a zero byte,
// so a placeholder's zeros never pass for the content.
inline std::string Pattern(std::size_t size, unsigned step) {
  std::string body(size, '\0');
  for (std::size_t i = 0; i < size; ++i) body[i] = static_cast<char>(1 + i * step % 251);
  return body;
}

template <typename T>
T At(const std::string& rec, size_t off) {
  T v{};
  std::memcpy(&v, rec.data() + off, sizeof v);  // little-endian host
  return v;
}

// The client part's waits, shortened: a retry budget (Zylfs_Timeout) of 2 s
// that the first failed attempt and its pause spend, and a call tick of 1 s.
inline constexpr int kBudget = 2;
inline constexpr int kPauseMs = 2000;
inline constexpr int kTickMs = 1000;

// Starts the hub and zylc in SetUp; StartGanesha starts the daemon (again
// after a restart: the cache directory stays).
class ZylfsChain : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why = zylfstest::GaneshaUnavailable();
    if (!why.empty()) GTEST_SKIP() << why;
    dir = testsupport::MakeTempDir("zylfs-chain");
    pki = testsupport::MakeZyldPki(dir);
    hub = std::make_unique<testsupport::Zyld>(testsupport::ZyldOptions{
        .bin = ZYLD_BIN,
        .args = {"--data", "--pair", "chain-pair", "--certdir", dir + "/certs/"},
        .env = testsupport::EnvWith({"HOME=" + dir}),
        .dir = dir,
        .stopSignal = SIGTERM,
        .bound = std::chrono::seconds(15)});
    ASSERT_TRUE(hub->serving()) << hub->Log();
    hubPort = hub->port();
    fs::create_directories(dir + "/zylc");
    WriteFile(dir + "/zylc/.zylc.toml", "[Server]\ncertificate = \"" + pki.caFile + "\"\n");
    StartZylc();
  }
  void TearDown() override {
    ganesha.reset();
    zylc.reset();
    hub.reset();
    if (!dir.empty()) fs::remove_all(dir);
  }
  void StartZylc() {
    zylc = std::make_unique<Child>(testsupport::ChildOptions{
        .argv = {ZYLC_BIN, "--url", "127.0.0.1", "--port", std::to_string(hubPort), "--pair", "chain-pair", "--VPN",
                 "--debugport", zylcDebugPort},
        .env = testsupport::EnvWith({"HOME=" + dir + "/zylc"}),
        .dir = dir + "/zylc",
        .out = dir + "/zylc.log",
        .stopSignal = SIGTERM});
    ASSERT_TRUE(WaitFor([&] { return zylc->Log().find("Connection is Ready") != std::string::npos; }, std::chrono::seconds(30)))
        << zylc->Log();
  }
  // The deployment layout: the export's Path is the data root's directory
  // named like the served on-prem directory, whose parent is the remote
  // root; the served directory's entries appear at /zyl/tree.
  // nfs3: the export is served over NFSv3 as well. cacheItems and
  // moduleItems are added to the CACHE and ZYLFS blocks.
  std::string StartGanesha(int budget, bool nfs3 = false, const std::string& cacheItems = "",
                           const std::string& moduleItems = "") {
    // Names the cache does not know yet are asked of the on-prem side
    // (the fetch marker, hereditary), in the served directory and below.
    WriteFile(dir + "/cache/meta/tree/zylvanta.mstat", "h");
    ganesha = std::make_unique<Ganesha>(
        "CACHE { Cache_Dir = \"" + dir + "/cache\"; Upload_Enable = true; Zylfs_Timeout = " +
            std::to_string(budget) + "; Local_UserId = 0; Local_GroupId = 0; " + cacheItems + " }\n" +
            "WS { Srv_Addr = \"127.0.0.1\"; WS_Port = " + std::to_string(hubPort) +
            "; WS_Pair = \"chain-pair\"; VPN = false; remote_repo_path = \"" + dir + "/onprem\"; logpath = \"" + dir +
            "/client.log\"; }\n" + "ZYLFS { Settle_Ms = 0; Retry_Pause_Ms = " + std::to_string(kPauseMs) + "; Call_Tick_Ms = " +
            std::to_string(tickMs) + "; " + moduleItems + " }\n" +
            "EXPORT { Export_Id = 3; Path = \"" + dir + "/cache/data/tree\"; Pseudo = \"/zyl\";\n"
            "  Access_Type = RW; Squash = No_Root_Squash; Attr_Expiration_Time = 0;\n" +
            (nfs3 ? "  Protocols = 3, 4; Transports = TCP;\n" : "  Protocols = 4;\n") +
            "  FSAL { Name = ZYLFS; FSAL { Name = VFS; } } }\n",
        std::vector<std::string>{"SSL_CERT_FILE=" + pki.caFile});
    if (nfs3) ganesha->EnableNfs3();
    return ganesha->Start();
  }
  std::string Record(const std::string& entry) { return ReadFile(dir + "/cache/meta/" + entry + ".stat"); }
  // The record once it says local (CurrentLocation 2), waiting a while for
  // it: a client may read the last byte of a file, and be gone, before
  // the fetch that wrote it has put the record in place (a client that
  // closes the file waits for that).
  std::string LocalRecord(const std::string& entry) {
    std::string rec;
    WaitFor([&] {
      rec = Record(entry);
      return rec.size() == 184 && At<std::uint32_t>(rec, 20) == 2u;
    }, std::chrono::seconds(10));
    return rec;
  }
  std::string Logs() {
    return "--- ganesha\n" + ganesha->Log() + "--- client\n" + ReadFile(dir + "/client.log") + "--- zylc\n" +
           (zylc ? zylc->Log() : std::string("(stopped)\n"));
  }

  std::string dir;
  // The module's call tick; a call with no answer for two ticks fails.
  int tickMs = kTickMs;
  std::string zylcDebugPort = "0";  // zylc's debug API (0: none asked for)
  testsupport::TestPki pki;
  int hubPort = 0;
  std::unique_ptr<testsupport::Zyld> hub;
  std::unique_ptr<Child> zylc;
  std::unique_ptr<Ganesha> ganesha;
};

}  // namespace zylfstest
