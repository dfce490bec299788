#include "pkg/zylsnap/engine.h"

#include <fmt/format.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <stop_token>
#include <system_error>

#include "pkg/util/envstore/envstore.h"
#include "pkg/util/limit/limit.h"
#include "pkg/util/zfile/zfile.h"
#include "pkg/util/zstr/zstr.h"
#include "pkg/zylsnap/sources.h"

namespace zylsnap {

namespace {

std::mutex outMu;
std::atomic<int> logFd{2};
std::atomic<bool> logDebug{false};

// The message in double quotes, with quotes, backslashes and control
// characters escaped (zstr::Quote).
std::string quote(std::string_view s) { return zstr::Quote(s); }

std::string nowRFC3339() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S%z", &tm);
  std::string s = buf;
  // "+0100" -> "+01:00", "+0000" -> "Z"
  if (s.size() >= 5) {
    std::string z = s.substr(s.size() - 5);
    s.resize(s.size() - 5);
    s += z == "+0000" ? std::string("Z") : z.substr(0, 3) + ":" + z.substr(3);
  }
  return s;
}

std::int64_t unixSeconds(const zjson::Time& t) { return t.sec; }

double secondsSince(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

}  // namespace

void Out(std::string_view text) {
  std::lock_guard lk(outMu);
  (void)zfile::WriteAll(STDOUT_FILENO, text);
}

void Log::Setup(bool debug) {
  logDebug = debug;
  logFd = STDOUT_FILENO;
}

bool Log::Enabled(Level l) { return l != Level::Debug || logDebug; }

void Log::Write(Level l, std::string_view msg) {
  if (!Enabled(l)) return;
  const char* name = l == Level::Debug ? "debug" : l == Level::Info ? "info" : "fatal";
  std::string line = fmt::format("time=\"{}\" level={} msg={}\n", nowRFC3339(), name, quote(msg));
  std::lock_guard lk(outMu);
  (void)zfile::WriteAll(logFd, line);
}

bool Sink::Send(std::vector<Dirobj>& slice) {
  if (slice.empty()) return true;
  // The queue never holds more than its capacity, so the throttle can only
  // act when that exceeds the limit; then each object is checked on its own.
  if (limit_ >= 0 && q_.capacity() <= static_cast<std::size_t>(limit_)) {
    c_.totalCnt.fetch_add(slice.size(), std::memory_order_relaxed);
    return q_.Send(slice);
  }
  std::vector<Dirobj> one;
  bool ok = true;
  for (auto& o : slice) {
    c_.totalCnt.fetch_add(1, std::memory_order_relaxed);
    while (static_cast<long>(q_.Size()) > limit_) {
      Out(fmt::format("Wait..{} jobs in queue.\n", q_.Size()));
      std::this_thread::sleep_for(std::chrono::seconds(5));
    }
    one.push_back(std::move(o));
    if (!q_.Send(one)) {
      ok = false;
      break;
    }
  }
  slice.clear();
  return ok;
}

std::string_view Extension(std::string_view dir) {
  auto slash = dir.rfind('/');
  auto dot = dir.rfind('.');
  if (dot == std::string_view::npos) return {};
  if (slash != std::string_view::npos && dot < slash) return {};
  return dir.substr(dot);
}

bool FilterSkips(const Options& opt, const Dirobj& o) {
  auto ext = Extension(o.Dir);
  auto hasExt = [&](const std::vector<std::string>& v) {
    for (const auto& e : v)
      if (ext == e) return true;
    return false;
  };
  auto hasPrefix = [&](const std::vector<std::string>& v) {
    for (const auto& p : v)
      if (o.Dir.size() >= p.size() + 1 && o.Dir[0] == '/' && o.Dir.compare(1, p.size(), p) == 0) return true;
    return false;
  };
  if (!opt.fe.empty() && !hasExt(opt.fe)) return true;
  if (!opt.fp.empty() && !hasPrefix(opt.fp)) return true;
  if (!opt.fre.empty() && hasExt(opt.fre)) return true;
  if (!opt.frp.empty() && hasPrefix(opt.frp)) return true;
  if (opt.ft > 0 && unixSeconds(o.Mtime) < opt.ft) return true;
  if (opt.frt > 0 && unixSeconds(o.Mtime) > opt.frt) return true;
  return false;
}

Engine::Engine() = default;

Engine::~Engine() { Close(); }

std::optional<int> Engine::Init(const std::vector<std::string>& argv) {
  // A copy that is still set up is finished first: what it has queued is
  // stored even when this vector turns out to end the program.
  Close();
  Parsed p = ParseCommandLine(argv);
  if (p.kind == Parsed::Help) {
    Out(HelpText());
    return 0;
  }
  if (p.kind == Parsed::Usage) {
    Out(UsageText() + "error: " + p.error + "\n");
    return 255;
  }
  Args a;
  a.opt = p.opt;
  a.onFail = p.onFail;
  for (auto [operand, conn] : {std::pair{&a.opt.source, &a.source}, std::pair{&a.opt.target, &a.target}}) {
    auto c = ClassifyOperand(*operand);
    if (!c.conn) {
      Log::Write(Level::Fatal, "cli args parsing failed with error: " + c.error);
      return 1;
    }
    *conn = *c.conn;
  }
  limit::MaxFileLimit();
  auto env = envstore::Get("ZYLVANTA_FILES_INQUEUE");
  long limit = 6000;
  if (!env.empty()) {
    auto r = std::from_chars(env.data(), env.data() + env.size(), limit);
    if (r.ec != std::errc() || r.ptr != env.data() + env.size()) {
      Log::Write(Level::Fatal, env + " in ZYLVANTA_FILES_INQUEUE is not an integer");
      return 1;
    }
  }
  Log::Setup(a.opt.debug);

  args_ = a;
  filesInQueue_ = limit;
  auto build = [&](const Connect& c) -> Built {
    if (c.type == ConnType::Download) return NewDownloadlist(c.path, args_.opt);
    // The listed time is read by the timestamp filters alone: without them
    // a local listing needs no status call per file.
    return NewDirlist(c.path, static_cast<unsigned>(args_.opt.workers), args_.opt.ft > 0 || args_.opt.frt > 0);
  };
  Built s = build(args_.source);
  if (s.exit) return s.exit;
  Built t = build(args_.target);
  if (t.exit) return t.exit;
  src_ = std::move(s.snap);
  tgt_ = std::move(t.snap);
  // A worker count beyond what the system lets this process start runs with
  // as many workers as it could start (and a queue sized for them); none at
  // all is an error.
  std::uint64_t want = args_.opt.workers;
  std::string why;
  for (;;) {
    constexpr std::uint64_t kMaxCap = std::numeric_limits<std::size_t>::max() / 4;
    queue_ = std::make_unique<Queue>(4 * std::min<std::uint64_t>(want, kMaxCap));
    closed_ = false;
    flushErr_ = {};
    for (std::uint64_t i = 0; i < want; ++i) {
      zthread::Thread th;
      if (auto err = th.Start([this] { worker(); })) {
        why = err.text();
        break;
      }
      workers_.push_back(std::move(th));
    }
    if (workers_.size() == want) break;
    want = workers_.size();
    Close();
    if (want == 0) {
      Log::Write(Level::Fatal, "Starting workers failed: " + why);
      return 1;
    }
  }
  if (!why.empty())
    Log::Write(Level::Info, fmt::format("Started {} of {} workers: {}", want, args_.opt.workers, why));
  return std::nullopt;
}

void Engine::worker() {
  // A worker's share of the queue: its capacity is four objects per worker.
  constexpr std::size_t kShare = 4;
  std::vector<Dirobj> batch;
  batch.reserve(kShare);
  while (queue_->Recv(batch, kShare)) {
    std::uint64_t suc = 0, skip = 0, fail = 0;
    for (auto& o : batch) {
      if (FilterSkips(args_.opt, o)) {
        ++skip;
        continue;
      }
      if (auto err = tgt_->Put(o)) {
        Log::Write(Level::Debug, fmt::format("Putting obj {} failed with err: {}", o.Dir, err.text()));
        ++fail;
      } else {
        ++suc;
      }
    }
    if (skip) counter_.skipCnt.fetch_add(skip, std::memory_order_relaxed);
    if (fail) counter_.failCnt.fetch_add(fail, std::memory_order_relaxed);
    if (suc) counter_.sucCnt.fetch_add(suc, std::memory_order_relaxed);
  }
  src_->Close();
  tgt_->Close();
}

std::optional<int> Engine::Run(bool summary) {
  Log::Write(Level::Info, "Starting \n");
  start_ = std::chrono::steady_clock::now();
  // The progress block, stopped and joined however the run ends; with no
  // thread to spare, there is none.
  struct Display {
    std::stop_source stop;
    zthread::Thread t;
    ~Display() {
      stop.request_stop();
      t.Join();
    }
  } display;
  if (::isatty(STDOUT_FILENO)) (void)display.t.Start([this, st = display.stop.get_token()] { bar(st); });
  Sink sink(*queue_, counter_, filesInQueue_);
  if (auto err = src_->List(sink)) {
    Log::Write(Level::Fatal, fmt::format("Listing Dir failed: {}\n", err.text()));
    return 1;
  }
  display.stop.request_stop();
  display.t.Join();
  if (summary) printCounter("Finished successfully\n");
  return std::nullopt;
}

bool Engine::NothingStored() const {
  auto total = counter_.totalCnt.load(), skip = counter_.skipCnt.load(), suc = counter_.sucCnt.load();
  return total > skip && suc == 0;
}

std::optional<int> Engine::Finish() {
  Close();
  if (flushErr_) {
    Log::Write(Level::Fatal, "Copy failed: the stored objects could not be flushed: " + flushErr_.text());
    printCounter("Failed: the stored objects could not be flushed\n");
    return 1;
  }
  if (NothingStored()) {
    Log::Write(Level::Fatal, "Copy failed: objects were listed but none of them could be stored");
    printCounter("Failed: nothing was stored\n");
    return 1;
  }
  printCounter("Finished successfully\n");
  return std::nullopt;
}

void Engine::bar(std::stop_token st) {
  std::mutex mu;
  std::condition_variable_any cv;
  bool first = true;
  while (!st.stop_requested()) {
    double secs = secondsSince(start_);
    auto suc = counter_.sucCnt.load(), skip = counter_.skipCnt.load(), fail = counter_.failCnt.load(),
         total = counter_.totalCnt.load();
    // The block is rewritten in place: back up over the previous one.
    std::string s = first ? "" : "\x1b[2A\x1b[J";
    first = false;
    s += fmt::format("Success: {}; Skipped: {}; Failed: {}; Total processed: {}\n", suc, skip, fail, total);
    s += fmt::format("Avg speed: {:.0f} obj/sec; Avg listing speed: {:.0f} obj/sec\n", static_cast<double>(suc) / secs,
                     static_cast<double>(total) / secs);
    Out(s);
    std::unique_lock lk(mu);
    cv.wait_for(lk, st, std::chrono::seconds(1), [] { return false; });
  }
}

void Engine::printCounter(const char* head) {
  double secs = secondsSince(start_);
  auto suc = counter_.sucCnt.load(), skip = counter_.skipCnt.load(), fail = counter_.failCnt.load(),
       total = counter_.totalCnt.load();
  std::string s = head;
  s += fmt::format("Success: {}; Skipped: {}; Failed: {}; Total processed: {}\n", suc, skip, fail, total);
  s += fmt::format("Avg speed: {:9.0f} obj/sec; Avg listing speed: {:9.0f} obj/sec; Duration: {:9.0f} sec\n",
                   static_cast<double>(suc) / secs, static_cast<double>(total) / secs, secs);
  Out(s);
}

std::string Engine::DrainedLine() const {
  return fmt::format("Stored: Success: {}; Skipped: {}; Failed: {}; Total processed: {}\n", counter_.sucCnt.load(),
                     counter_.skipCnt.load(), counter_.failCnt.load(), counter_.totalCnt.load());
}

void Engine::Close() {
  if (!queue_ || closed_) return;
  queue_->Close();
  workers_.clear();  // joins them
  closed_ = true;
  if (tgt_) flushErr_ = tgt_->Flush();
}

}  // namespace zylsnap
