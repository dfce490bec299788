// orven: warms the cloud cache by predicting which files a workload reads
// next. It learns the order of first reads from an old log (the on-prem file
// service's log of an earlier run), follows the NFS module's new log and
// opens the files that followed the one just read back then.
//
// Progress goes to standard output; the failures that end the program go
// through the process logger on standard error (dated), with status 1. Flag
// errors end it with status 2. SIGINT and SIGTERM end the run. Descriptors
// 0 to 2 are kept open (on /dev/null when closed at start), and a new log
// that is the program's own standard output is refused.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "cmd/orven/loop.h"
#include "pkg/orven/cache/cache.h"
#include "pkg/orven/configs/config.h"
#include "pkg/orven/logparser/logparser.h"
#include "pkg/util/zlog/log.h"
#include "pkg/util/zthread/zthread.h"

namespace {

void say(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

[[noreturn]] void fatal(const std::string& text) {
  zlog::Print(text);
  std::exit(1);
}

// Standard input, output and error must be open before anything else is:
// started with one of them closed, the next open would take its number, and
// the echo of every followed line would be appended to the new log itself,
// read back and echoed again without end. A closed one is opened on
// /dev/null.
void holdStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    int null = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (null < 0) std::_Exit(1);
    if (null != fd) {
      ::dup2(null, fd);
      ::close(null);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  holdStandardDescriptors();
  zlog::SetStderr();
  // Every thread started below inherits the mask; the signals are taken by
  // sigwait alone.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  auto outcome = configs::LoadConfig(std::vector<std::string>(argv + 1, argv + argc));
  say(outcome.out);
  if (!outcome.err.empty()) std::fwrite(outcome.err.data(), 1, outcome.err.size(), stderr);
  if (outcome.exitCode >= 0) return outcome.exitCode;
  if (outcome.error) fatal("Configuration error: " + outcome.error.text());
  const configs::Config& cfg = outcome.config;

  say("Starting orven processing...\n");
  say("Using old log file: " + cfg.OldLogFilePath + "\n");
  say("Using new log file: " + cfg.NewLogFilePath + "\n");

  logparser::LogParser parser(cfg.OldLogFilePath, cfg.NewLogFilePath, cfg.CacheSize);
  say("Parsing old log file...\n");
  if (auto err = parser.ParseOldLog()) fatal("Failed to parse old log file: " + err.text());
  say("Old log file parsed successfully.\n");

  cache::Cache model(parser);

  // The new log, held open for appending: created (0644) when missing, so
  // that it exists before it is watched. O_NONBLOCK: a FIFO without a reader
  // fails here instead of holding the start. A path read from config.json
  // may hold a NUL byte; it names no file (the open would take the text
  // before it for the path).
  int batch = -1;
  if (cfg.NewLogFilePath.find('\0') != std::string::npos)
    errno = EINVAL;
  else
    batch = ::open(cfg.NewLogFilePath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0644);
  if (batch < 0)
    fatal("Failed to initialize batch writer: " + zerr::Error::Path("open", cfg.NewLogFilePath, errno).text());

  // Every followed line is echoed on standard output: when that is the new
  // log itself (both appended to one file), each echo would be followed and
  // echoed again without end.
  struct stat out {}, log {};
  if (::fstat(STDOUT_FILENO, &out) == 0 && ::fstat(batch, &log) == 0 && S_ISREG(log.st_mode) &&
      out.st_dev == log.st_dev && out.st_ino == log.st_ino)
    fatal("Failed to start monitoring new log file: standard output is the new log file");
  if (auto err = parser.StartMonitoring()) fatal("Failed to start monitoring new log file: " + err.text());

  auto started = std::chrono::steady_clock::now();
  say("Started prediction processing at " + orven::FormatNow() + "\n");
  orven::Predictor predictor(parser, model, say);
  zthread::Thread loop;
  if (auto err = loop.Start([&] { predictor.Run(); })) fatal("Failed to start prediction processing: " + err.text());

  int sig = 0;
  while (sigwait(&stopSignals, &sig) != 0) {
  }

  say("\nReceived interrupt signal. Shutting down...\n");
  predictor.Stop();
  loop.Join();
  parser.Close();
  say("Time Taken: " + orven::FormatDuration(std::chrono::steady_clock::now() - started) + "\n");
  say("Exiting.\n");
  ::close(batch);
  return 0;
}
