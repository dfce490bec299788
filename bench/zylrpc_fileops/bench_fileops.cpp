// Lists a directory of N files through two endpoints joined by the test
// relay ("OnpremRpc.Readdir"), against `find DIR -maxdepth 1 -printf ... |
// sort` on the same directory in the same run, and reads N cache records
// ("OffpremRpc.ReadMetadir"). Each listing is decoded the way the client
// library does it (parts, then the entries of each part). Prints the best
// wall time of the rounds, peak RSS of each phase and the load average.
//
// Usage: bench_fileops [N [ROUNDS [PHASES]]]
//   N       entries (default 100000)
//   ROUNDS  rounds of each measurement, best one reported (default 3)
//   PHASES  any of "find", "direct", "readdir", "metadir" joined by commas
//           (default all), e.g. to profile one of them alone
//
// With ZYL_PERF_CTL set to the control fifo of `perf record -D -1
// --control=fifo:FIFO`, only the measured rounds are recorded.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "app/zylrpc/records.h"
#include "app/zylrpc/service.h"
#include "tests/support/peers.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double Seconds(Clock::time_point a) { return std::chrono::duration<double>(Clock::now() - a).count(); }

// Peak resident set of this process since the last ResetPeakRss, KiB.
long PeakRssKb() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}
long RssKb() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return 0;
}
// Starts a new peak at the current resident set (Linux: clear_refs 5).
void ResetPeakRss() { std::ofstream("/proc/self/clear_refs") << "5"; }

std::string LoadAvg() {
  std::ifstream f("/proc/loadavg");
  std::string a, b, c;
  f >> a >> b >> c;
  return a + " " + b + " " + c;
}

void Touch(const std::string& p, const std::string& content = {}) {
  int fd = ::open(p.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) std::abort();
  if (!content.empty() && ::write(fd, content.data(), content.size()) < 0) std::abort();
  ::close(fd);
}

struct Tally {
  size_t parts = 0, bytes = 0, entries = 0;
};

// Takes every part of a multi-part call and decodes its entries into T, as
// the client library's Readdir and ReadMetadir do.
template <class T>
Tally Drain(birpc::Endpoint& ep, const std::string& fn, const zylrpc::Incoming& in) {
  auto call = ep.CallMulti(fn, in);
  Tally t;
  while (auto p = call->Recv()) {
    zylrpc::Outgoing o;
    if (auto err = p->Decode(o)) {
      std::fprintf(stderr, "part failed: %s\n", err.text().c_str());
      std::exit(1);
    }
    ++t.parts;
    t.bytes += o.Data.size();
    if (o.Data.empty()) continue;
    std::vector<T> entries;
    std::string_view text = o.Data.str();
    while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    if (auto err = zjson::Unmarshal(text, entries)) {
      std::fprintf(stderr, "entries failed: %s\n", err.text().c_str());
      std::exit(1);
    }
    t.entries += entries.size();
  }
  return t;
}

// Counts the parts of a streamed method called in-process.
struct Count : birpc::Responder {
  size_t parts = 0, bytes = 0;
  bool PartialRaw(std::string json) override {
    ++parts;
    bytes += json.size();
    return true;
  }
  void FinalRaw(std::string json) override {
    ++parts;
    bytes += json.size();
  }
  void ClosePartial() override {}
  birpc::Endpoint& Ep() override { std::abort(); }
};

struct Result {
  double best = 1e99;
  long peakKb = 0;  // largest peak above the resident set at the start
};

// Runs fn rounds times; best time, largest peak RSS growth.
Result Measure(int rounds, const std::function<void()>& fn) {
  Result r;
  for (int i = 0; i < rounds; ++i) {
    ResetPeakRss();
    long base = RssKb();
    auto t0 = Clock::now();
    fn();
    r.best = std::min(r.best, Seconds(t0));
    r.peakKb = std::max(r.peakKb, PeakRssKb() - base);
  }
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 100000;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  const std::string phases = argc > 3 ? argv[3] : "find,direct,readdir,metadir";
  auto want = [&](const char* p) { return phases.find(p) != std::string::npos; };

  std::string tmpl = (fs::temp_directory_path() / "zylbench.XXXXXX").string();
  const std::string dir = ::mkdtemp(tmpl.data());
  const std::string list = dir + "/list";
  fs::create_directories(list);
  if (want("find") || want("direct") || want("readdir"))
    for (int i = 0; i < n; ++i) Touch(list + "/file-" + std::to_string(i));
  // A cache tree of n records with their data files.
  fs::create_directories(dir + "/cache/meta/d");
  fs::create_directories(dir + "/cache/data/d");
  if (want("metadir")) {
    std::string rec(184, '\0');
    for (int i = 0; i < n; ++i) {
      zylrpc::ZylHeader h;
      h.CurrentLocation = 2;
      h.SyncTime = static_cast<std::uint64_t>(i);
      h.Encode(reinterpret_cast<unsigned char*>(rec.data()));
      Touch(dir + "/cache/meta/d/f" + std::to_string(i) + ".stat", rec);
      Touch(dir + "/cache/data/d/f" + std::to_string(i));
    }
  }

  // The reference's peak RSS is taken from a run made while this process is
  // still small: a forked child counts the pages of its parent.
  long findRssKb = 0;
  auto runFind = [&] {
    std::string cmd = "find '" + list + "' -maxdepth 1 -printf '%f %s %m %T@\\n' | sort > /dev/null";
    if (std::system(cmd.c_str()) != 0) std::exit(1);
  };
  if (want("find")) {
    runFind();
    rusage ru{};
    ::getrusage(RUSAGE_CHILDREN, &ru);
    findRssKb = ru.ru_maxrss;
  }

  auto onReg = birpc::NewRegistry();
  zylrpc::Register(*onReg, std::make_shared<zylrpc::OnpremRpc>());
  auto cloudReg = birpc::NewRegistry();
  zylrpc::Register(*cloudReg, std::make_shared<zylrpc::OffpremRpc>());
  testsupport::PeerPair pair(onReg, cloudReg);

  std::printf("entries: %d, rounds: %d (best shown), load average before: %s\n", n, rounds, LoadAvg().c_str());

  // Profile the rounds only, not the set-up.
  auto perfCtl = [](const char* cmd) {
    if (const char* f = std::getenv("ZYL_PERF_CTL")) std::ofstream(f) << cmd << "\n" << std::flush;
  };
  perfCtl("enable");

  // Reference and listing alternate round by round, so both see the same load.
  Result find, direct, readdir, metadir;
  Tally dirTally, metaTally;
  size_t directParts = 0;
  for (int round = 0; round < rounds; ++round) {
    if (want("find")) {
      find.best = std::min(find.best, Measure(1, runFind).best);
    }
    if (want("direct")) {
      auto r = Measure(1, [&] {
        Count c;
        birpc::Stream<zylrpc::Outgoing> s(c);
        zylrpc::Incoming in;
        in.Message = list;
        (void)zylrpc::impl::Readdir(in, s, true);  // measured only; the listing is counted from the stream
        directParts = c.parts;
      });
      direct.best = std::min(direct.best, r.best);
      direct.peakKb = std::max(direct.peakKb, r.peakKb);
    }
    if (want("readdir")) {
      zylrpc::Incoming in;
      in.Message = list;
      auto r = Measure(1, [&] { dirTally = Drain<zylrpc::FileInfoWithLink>(*pair.cloud->ep, "OnpremRpc.Readdir", in); });
      readdir.best = std::min(readdir.best, r.best);
      readdir.peakKb = std::max(readdir.peakKb, r.peakKb);
    }
    if (want("metadir")) {
      zylrpc::Incoming mi;
      mi.Message = dir + "/cache/meta/d";
      mi.Passthrough = dir + "/cache";
      auto r = Measure(1, [&] { metaTally = Drain<zylrpc::ZylMetaInfo>(*pair.onprem->ep, "OffpremRpc.ReadMetadir", mi); });
      metadir.best = std::min(metadir.best, r.best);
      metadir.peakKb = std::max(metadir.peakKb, r.peakKb);
    }
  }

  perfCtl("disable");

  if (want("find"))
    std::printf("find | sort            : %7.3f s, peak RSS %6ld KiB (largest process of the pipeline)\n", find.best, findRssKb);
  if (want("direct"))
    std::printf("Readdir in-process     : %7.3f s, %zu parts, peak RSS +%ld KiB (service only, probe included)\n",
                direct.best, directParts, direct.peakKb);
  if (want("readdir"))
    std::printf("Readdir through relay  : %7.3f s, %zu parts, %zu entries, %zu JSON bytes, peak RSS +%ld KiB\n",
                readdir.best, dirTally.parts, dirTally.entries, dirTally.bytes, readdir.peakKb);
  if (want("metadir"))
    std::printf("ReadMetadir via relay  : %7.3f s, %zu parts, %zu records, %zu JSON bytes, peak RSS +%ld KiB\n",
                metadir.best, metaTally.parts, metaTally.entries, metaTally.bytes, metadir.peakKb);
  if (want("find") && want("readdir")) std::printf("Readdir / find ratio   : %.2f\n", readdir.best / find.best);
  std::printf("process peak RSS       : %ld KiB (since the last phase began: see +KiB above); load average after: %s\n",
              [] {
                rusage ru{};
                ::getrusage(RUSAGE_SELF, &ru);
                return ru.ru_maxrss;
              }(),
              LoadAvg().c_str());
  fs::remove_all(dir);
  return 0;
}
