// Transfer calls: whole-file fetches, uploads to the on-prem side and
// write-through streams.
#include <fcntl.h>
#include <lz4.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <thread>

#include "app/zylrpc/streams.h"
#include "app/zylrpc/transfer.h"
#include "pkg/clib/client.h"
#include "pkg/clib/internal.h"
#include "pkg/util/util_os_error/os_error.h"
#include "pkg/util/zlog/log.h"
#include "pkg/util/zthread/zthread.h"

namespace clib {

using zylrpc::Incoming;
using zylrpc::Outgoing;
using util_os_error::TryOSErrorCode;

namespace {

std::string baseName(const std::string& p) {
  auto s = p.rfind('/');
  return s == std::string::npos ? p : p.substr(s + 1);
}

using Clock = std::chrono::steady_clock;

// The code of a stream that failed because the on-prem side took nothing
// within the stream's bound (an input/output error, as a lost stream).
constexpr std::int64_t kStreamStalled = 5;

// What the library keeps per write stream beside the stream table: the lock
// by which its writers take turns, the failure code of its Putstream call
// (reported to StreamWrite and CloseStream, whose callers own their code
// variables only for the length of their own call), and when its writer
// last used it.
struct StreamState {
  std::mutex writeMu;
  std::atomic<std::int64_t> code{0};
  std::string path;  // the local file, for log lines
  Clock::duration idle{};
  Clock::duration wait{};  // Options::streamWait
  std::atomic<Clock::rep> lastUse{Clock::now().time_since_epoch().count()};
  std::atomic<bool> ending{false};  // a close or the idle reaper has it
  bool ended = false;               // under writeMu: the final part is queued

  void touch() { lastUse.store(Clock::now().time_since_epoch().count()); }
  // The stream has failed on this side: nothing more reaches the on-prem
  // copy whole, and the close must say so.
  void fail(zylrpc::StreamChan& chan, std::int64_t c) {
    std::int64_t none = 0;
    code.compare_exchange_strong(none, c);
    chan.Lost.store(true);
  }
  Clock::duration unused() const { return Clock::now() - Clock::time_point(Clock::duration(lastUse.load())); }
};
std::mutex streamStatesMu;
std::map<std::int64_t, std::shared_ptr<StreamState>> streamStates;
bool reaperRunning = false;  // under streamStatesMu
// Streams that the reaper ended and whose writer has not closed them yet
// (under streamStatesMu): their close reports the loss.
std::set<std::int64_t> idleEnded;

// Prefetching is a help only: without a thread for it, the fetch goes on.
void startPrefetch(const model::Infra& infra, const std::string& remote) {
  if (auto err = zthread::Background().Go([infra, remote] { prefetchDir(infra, remote); }))
    zlog::Printf("prefetch of {} not started: {}\n", remote, err.text());
}

std::shared_ptr<StreamState> streamState(std::int64_t stream) {
  std::lock_guard lk(streamStatesMu);
  auto it = streamStates.find(stream);
  return it == streamStates.end() ? nullptr : it->second;
}

// Ends a stream: after the parts already queued, the final part goes out
// (with the attribute part first when there is one), the stream's call is
// waited for, and the stream leaves both tables. Without the attribute part
// the on-prem side closes its file and reports the stream incomplete.
void endStream(std::int64_t stream, const std::shared_ptr<zylrpc::StreamChan>& chan,
               const std::shared_ptr<StreamState>& state, const Outgoing* attr) {
  // Every wait has the stream's bound: an on-prem side that takes nothing
  // more for that long fails the stream.
  auto stalled = [&](Clock::time_point since) {
    if (Clock::now() - since < state->wait) return false;
    zlog::Printf("stream {} of {}: the on-prem side took nothing for {} ms; the stream failed\n", stream,
                 state->path, std::chrono::duration_cast<std::chrono::milliseconds>(state->wait).count());
    state->fail(*chan, kStreamStalled);
    return true;
  };
  {
    std::lock_guard lk(state->writeMu);
    auto since = Clock::now();
    for (std::size_t last = chan->Resc->Size(); last > 10 && !chan->Lost.load() && !stalled(since);) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      std::size_t now = chan->Resc->Size();
      if (now < last) since = Clock::now();  // the pull goes on
      last = now;
    }
    // The pull may end while the queues are full: never wait on a
    // consumer that is gone.
    auto put = [&](const zchan::ChanPtr<Outgoing>& q, const Outgoing& v) {
      auto from = Clock::now();
      while (!chan->Lost.load()) {
        if (q->TrySend(v)) return true;
        if (stalled(from)) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      return false;
    };
    if (!attr || put(chan->Resc, *attr)) (void)put(chan->Lastc, Outgoing{});
    chan->Wait->TrySend(1);
    state->ended = true;
  }
  // The stream's call ends once the on-prem side answered the final part.
  // A stream that failed already does not wait for it (its thread ends the
  // call later); one whose answer does not come within the bound fails.
  if (!chan->Lost.load()) {
    bool timedOut = false;
    (void)chan->Done->RecvFor(state->wait, &timedOut);
    if (timedOut) {
      zlog::Printf("stream {} of {}: no answer to its end within {} ms; the stream failed\n", stream, state->path,
                   std::chrono::duration_cast<std::chrono::milliseconds>(state->wait).count());
      state->fail(*chan, kStreamStalled);
    }
  }
  {
    std::lock_guard lk(streamStatesMu);
    streamStates.erase(stream);
  }
  zylrpc::DeleteStream(stream);
}

// Ends the streams whose writer has not used them for their idle limit. Runs
// while there are streams.
void reapIdleStreams() {
  for (;;) {
    Clock::duration nap = std::chrono::seconds(1);
    std::vector<std::pair<std::int64_t, std::shared_ptr<StreamState>>> idle;
    {
      std::lock_guard lk(streamStatesMu);
      if (streamStates.empty()) {
        reaperRunning = false;
        return;
      }
      for (auto& [n, st] : streamStates) {
        nap = std::min<Clock::duration>(nap, std::max<Clock::duration>(st->idle / 4, std::chrono::milliseconds(10)));
        if (!st->ending.load() && st->unused() >= st->idle && !st->ending.exchange(true)) {
          idle.emplace_back(n, st);
          idleEnded.insert(n);
        }
      }
    }
    for (auto& [n, st] : idle) {
      auto chan = zylrpc::LookupStream(n);
      zlog::Printf("stream {} of {} unused for {} s: ended without its attributes\n", n, st->path,
                   std::chrono::duration_cast<std::chrono::seconds>(st->unused()).count());
      if (!chan) {
        std::lock_guard lk(streamStatesMu);
        streamStates.erase(n);
        continue;
      }
      // With no thread to spare, the stream is ended here (the next
      // round waits for it).
      auto end = [n, chan, st] { endStream(n, chan, st, nullptr); };
      if (zthread::Background().Go(end)) end();
    }
    std::this_thread::sleep_for(nap);
  }
}

// The writing half of a fetch: decompresses the received blocks and writes
// them to the destination, in the order received, on a thread of its own,
// while the fetching thread takes and decodes the next parts; the decoding
// and the (synchronous) file writes then overlap. At most kQueued blocks
// wait, so a transfer holds a bounded amount of memory whatever the link's
// speed. The first failure stops the writing; the caller learns of it before
// it acts on any later part, so a fetch ends as if each part had been
// written before the next was read.
class BlockWriter {
 public:
  enum class Failure { None, Decompress, Write };

  BlockWriter(int fd, const std::string& local, const GetfileProgress* progress)
      : fd_(fd), local_(local), progress_(progress && progress->written ? progress : nullptr) {}
  ~BlockWriter() {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.Join();
  }
  BlockWriter(const BlockWriter&) = delete;
  BlockWriter& operator=(const BlockWriter&) = delete;

  // Queues one part's block (empty: a part without data, only counted),
  // waiting while the queue is full. False, with nothing queued, once a
  // block has failed (this one, when no thread could be started and it was
  // written here).
  bool Put(std::string block) {
    std::unique_lock lk(mu_);
    // The first block is written here: a file of one block (most of them)
    // costs no thread. The thread starts with the second.
    bool here = !thread_.Joinable() && !block.empty() && !firstWritten_;
    if (here) firstWritten_ = true;
    if (!here && !thread_.Joinable() && !inline_ && !block.empty()) {
      // No thread to be had: each block is written here as it comes.
      if (thread_.Start([this] { run(); })) inline_ = true;
    }
    room_.wait(lk, [&] { return failure_ != Failure::None || queue_.size() < kQueued; });
    if (failure_ != Failure::None) return false;
    if (!thread_.Joinable()) {  // written (or, without data, counted) here, in order
      if ((here || inline_) && !block.empty()) {
        lk.unlock();
        if (!inlineBuf_) inlineBuf_ = std::make_unique_for_overwrite<char[]>(zylrpc::kDecompressBuf);
        auto w = write(block, inlineBuf_.get());
        lk.lock();
        if (w.failed != Failure::None) {
          failure_ = w.failed;
          code_ = w.code;
          return false;
        }
        total_ += static_cast<std::int64_t>(w.n);
        if (progress_) progress_->written(total_);
      }
      ++parts_;
      return true;
    }
    queue_.push_back(std::move(block));
    ++pending_;
    cv_.notify_all();
    return true;
  }

  // Waits until every queued block is written or one has failed.
  Failure Drain() {
    std::unique_lock lk(mu_);
    idle_.wait(lk, [&] { return failure_ != Failure::None || pending_ == 0; });
    return failure_;
  }
  // Without waiting: whether a block has failed so far.
  bool Failed() {
    std::lock_guard lk(mu_);
    return failure_ != Failure::None;
  }

  // After Drain: the parts and decompressed bytes written, and the failed
  // block's code.
  std::int64_t parts() const { return parts_; }
  std::int64_t total() const { return total_; }
  std::int64_t code() const { return code_; }

 private:
  static constexpr std::size_t kQueued = 2;

  void run() {
    // Allocated once per fetch; decompression writes what it reports.
    // Left uninitialised: a small file's block touches only the pages it
    // fills, not the whole buffer.
    auto buf = std::make_unique_for_overwrite<char[]>(zylrpc::kDecompressBuf);
    std::unique_lock lk(mu_);
    for (;;) {
      cv_.wait(lk, [&] { return stop_ || !queue_.empty(); });
      if (queue_.empty()) return;
      std::string block = std::move(queue_.front());
      queue_.pop_front();
      room_.notify_all();
      lk.unlock();
      Written w;
      if (!block.empty()) w = write(block, buf.get());
      block = std::string();
      lk.lock();
      --pending_;
      if (w.failed != Failure::None) {
        failure_ = w.failed;
        code_ = w.code;
        queue_.clear();
        pending_ = 0;
        room_.notify_all();
        idle_.notify_all();
        return;
      }
      ++parts_;
      total_ += static_cast<std::int64_t>(w.n);
      if (progress_ && w.n > 0) {
        std::int64_t t = total_;
        lk.unlock();
        progress_->written(t);
        lk.lock();
      }
      if (pending_ == 0) idle_.notify_all();
    }
  }

  struct Written {
    Failure failed = Failure::None;
    std::int64_t code = 0;
    std::size_t n = 0;
  };
  // Decompresses one block into buf and writes it at the descriptor's
  // position.
  Written write(const std::string& block, char* buf) {
    Written w;
    auto got = zylrpc::DecompressBlock(block, buf, zylrpc::kDecompressBuf);
    if (!got) {
      zlog::Printf("GetfileAsync internal error decompressing buffer {}, {}\n", local_, got.error().text());
      w.failed = Failure::Decompress;
      w.code = TryOSErrorCode(got.error());
    } else if (auto err = zylrpc::WriteFull(fd_, std::string_view(buf, *got), local_)) {
      zlog::Printf("Error writing file {} {}\n", local_, err.text());
      w.failed = Failure::Write;
      w.code = TryOSErrorCode(err);
    } else {
      w.n = *got;
    }
    return w;
  }

  const int fd_;
  const std::string& local_;
  const GetfileProgress* const progress_;
  std::mutex mu_;
  std::condition_variable cv_, room_, idle_;
  std::deque<std::string> queue_;
  std::size_t pending_ = 0;  // queued or being written
  bool stop_ = false;
  bool inline_ = false;         // blocks are written by Put
  bool firstWritten_ = false;   // the first block was written by Put
  std::unique_ptr<char[]> inlineBuf_;  // then: its decompression buffer
  Failure failure_ = Failure::None;
  std::int64_t parts_ = 0, total_ = 0, code_ = 0;
  zthread::Thread thread_;
};

}  // namespace

zerr::Error Client::GetfileAsync(const std::string& remote, const std::string& local, std::int64_t& cerr,
                                 const GetfileProgress* progress) {
  if (Peer() == "OnpremRpc") {
    model::Infra infra = OffInfra();
    if (!infra.PrefetchPattern.empty()) startPrefetch(infra, remote);
  }

  struct stat st {};
  if (::stat(local.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) {
      if (::remove(local.c_str()) != 0) {
        auto err = zerr::Error::Path("remove", local, errno);
        zlog::Printf("Error removing irregular file {} {}\n", local, err.text());
        cerr = TryOSErrorCode(err);
        return {};
      }
    } else if (!progress) {
      (void)::chmod(local.c_str(), 0644);  // with a progress the caller readied the file
    }
  }
  // With a progress, bytes already reported stay in place while the fetch
  // runs (a reader may be using them): the file is cut at the end instead.
  int fd = ::open(local.c_str(), O_RDWR | O_CREAT | (progress ? 0 : O_TRUNC) | O_SYNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    auto err = zerr::Error::Path("open", local, errno);
    zlog::Printf("Error opening file {} {}\n", local, err.text());
    cerr = TryOSErrorCode(err);
    return {};
  }
  auto result = fetchInto(remote, fd, local, cerr, progress);
  ::close(fd);
  return result;
}

zerr::Error Client::GetfileInto(const std::string& remote, int fd, const std::string& local, std::int64_t& cerr) {
  if (Peer() == "OnpremRpc") {
    model::Infra infra = OffInfra();
    if (!infra.PrefetchPattern.empty()) startPrefetch(infra, remote);
  }
  return fetchInto(remote, fd, local, cerr, nullptr);
}

zerr::Error Client::fetchInto(const std::string& remote, int fd, const std::string& local, std::int64_t& cerr,
                              const GetfileProgress* progress) {
  std::string host = zylrpc::HostName();
  std::int64_t offset = 0;
  zerr::Error result;
  bool again = true;
  int resends = 0;
  BlockWriter writer(fd, local, progress);
  bool told = false;  // progress->answered called
  bool wrote = true;  // false once a write failed: the fetch leaves without its closing line
  while (again) {
    again = false;
    zlog::Printf("Calling {}.Getfile: {} offset {}\n", Peer(), remote, offset);
    Incoming in;
    in.From = "onprem1";
    in.Message = remote;
    in.Passthrough = host;
    in.Next = offset;
    // The window bounds what waits here for a slow writer.
    auto call = CallWindowed(Peer() + ".Getfile", in, zylrpc::kReplyWindow);
    if (!call) {
      zlog::Printf("Error in GetFileAsync {}\n", call.error().text());
      cerr = TryOSErrorCode(call.error());
      return call.error();
    }
    bool handled = false, stop = false;
    // A part that ends the fetch is acted on only once every earlier block
    // is written: a block that failed ends it first, with its code.
    auto earlierFailed = [&] {
      auto f = writer.Drain();
      if (f == BlockWriter::Failure::None) return false;
      cerr = writer.code();
      wrote = f != BlockWriter::Failure::Write;
      stop = true;
      return true;
    };
    while (auto part = (*call)->Recv()) {
      if (part->Err) {
        if (earlierFailed()) break;
        zlog::Printf("Error in GetFileAsync {}\n", part->Err.text());
        if (part->Err.kind() == zerr::Kind::Timeout && !handled &&
            (opts_.getfileResends < 0 || resends++ < opts_.getfileResends))
          again = true;
        else
          result = part->Err;
        stop = true;
        break;
      }
      handled = true;
      Outgoing o;
      if (auto err = zylrpc::DecodePart(*part, o)) {
        if (earlierFailed()) break;
        zlog::Printf("Error unmarshaling reply in GetFileAsync {}\n", err.text());
        result = err;
        stop = true;
        break;
      }
      if (o.Error != 0) {
        if (earlierFailed()) break;
        cerr = o.Error;
        zlog::Printf("Error {}\n", o.Message);
        stop = true;
        break;
      }
      cerr = 0;
      if (!told && progress && progress->answered) {
        told = true;
        progress->answered();
      }
      if (!writer.Put(std::move(o.Data.str())) || o.Next != 0) {
        if (earlierFailed()) break;
      }
      if (o.Next != 0) {
        // The final part of a capped reply: continue after what arrived,
        // which is where it says unless the file was still growing.
        offset = writer.total();
        again = true;
      }
    }
    if (!stop && earlierFailed()) again = false;
    if (!wrote) break;
    if (writer.parts() > 0 && writer.parts() % 100 == 0)
      zlog::Printf("Wrote file {} asynchronously so far {} chunks {} size\n", local, writer.parts(), writer.total());
    if (stop && !(again && !handled)) again = false;
  }
  if (!wrote) return {};
  if (progress && !result && cerr == 0 && ::ftruncate(fd, writer.total()) != 0) {
    auto err = zerr::Error::Path("truncate", local, errno);
    zlog::Printf("Error writing file {} {}\n", local, err.text());
    cerr = TryOSErrorCode(err);
  }
  zlog::Printf("Wrote file {} asynchronously in total {} chunks {} size\n", local, writer.parts(), writer.total());
  return result;
}

namespace {

// Takes every part of an upload's reply; the outcome is the final part's:
// an envelope error or a non-zero code of the on-prem side.
std::int64_t drainUpload(const std::shared_ptr<birpc::ECall>& call) {
  std::int64_t code = 0;
  while (auto part = call->Recv()) {
    if (part->More > 0) continue;
    if (part->Err) {
      code = TryOSErrorCode(part->Err);
      continue;
    }
    Outgoing o;
    if (auto err = part->Decode(o)) code = TryOSErrorCode(err);
    else if (o.Error != 0) code = o.Error;
  }
  return code;
}

}  // namespace

namespace {

// The largest file whose upload carries its content.
constexpr off_t kCarriedMax = 64 << 10;

// The whole content of a file of the given size; nullopt when it cannot be
// read or its size is another by now.
std::optional<std::string> readSmall(const std::string& path, std::size_t size) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string buf(size + 1, '\0');
  std::size_t got = 0;
  while (got < buf.size()) {
    ssize_t n = ::read(fd, buf.data() + got, buf.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (got != size) return std::nullopt;
  buf.resize(size);
  return buf;
}

}  // namespace

zerr::Error Client::PutfileAsync(const std::string& src, const std::string& dst, std::int64_t* stream,
                                 std::int64_t& cerr) {
  Incoming in;
  in.From = "onprem1";
  in.Message = dst;
  in.Data = std::array<zjson::Bytes, 2>{};
  zylrpc::Entry e;
  e.name = baseName(src);
  if (::lstat(src.c_str(), &e.st) != 0) {
    auto err = zerr::Error::Path("lstat", src, errno);
    zlog::Printf("PutfileAsync failed Stat file {}, error {}\n", src, err.text());
    cerr = TryOSErrorCode(err);
    return {};
  }
  auto desc = zylrpc::EncodeFileInfoWithLink({e}, "");
  if (!desc) {
    zlog::Printf("PutfileAsync json marshal error {}\n", desc.error().text());
    cerr = TryOSErrorCode(desc.error());
    return {};
  }
  (*in.Data)[0] = zjson::Bytes(*desc);

  auto whole = [&](const Incoming& req) {
    auto call = CallMulti("OnpremRpc.Putfile", req);
    if (!call) {
      zlog::Printf("PutfileAsync {}: {}\n", src, call.error().text());
      cerr = TryOSErrorCode(call.error());
      return;
    }
    if (std::int64_t code = drainUpload(*call)) {
      zlog::Printf("PutfileAsync {}: the on-prem side answered {}\n", src, code);
      cerr = code;
    }
  };

  mode_t m = e.st.st_mode;
  if (S_ISDIR(m) || S_ISFIFO(m)) {
    whole(in);
    return {};
  }
  if (S_ISLNK(m)) {
    std::string target(4096, '\0');
    ssize_t n = ::readlink(src.c_str(), target.data(), target.size());
    if (n < 0) {
      auto err = zerr::Error::Path("readlink", src, errno);
      zlog::Printf("PutfileAsync failed Readlink file {}, error {}\n", src, err.text());
      cerr = TryOSErrorCode(err);
      return {};
    }
    target.resize(static_cast<size_t>(n));
    (*in.Data)[1] = zjson::Bytes(std::move(target));
    whole(in);
    return {};
  }
  if (!S_ISREG(m)) {
    zlog::Print("case not handled\n");
    return {};
  }
  in.From = src;
  if (!stream) {
    // A small file goes in the request itself, and the on-prem side writes
    // it without pulling it back (one round trip instead of three). A side
    // that does not know the carried content pulls as before; so does this
    // one when the file changed its size since it was described.
    if (e.st.st_size > 0 && e.st.st_size <= kCarriedMax) {
      if (auto bytes = readSmall(src, static_cast<std::size_t>(e.st.st_size))) (*in.Data)[1] = zjson::Bytes(std::move(*bytes));
    }
    whole(in);
    return {};
  }
  auto chan = zylrpc::RegisterStream();
  auto state = std::make_shared<StreamState>();
  state->path = src;
  state->idle = opts_.streamIdle;
  state->wait = opts_.streamWait;
  {
    std::lock_guard lk(streamStatesMu);
    streamStates[chan->Entry] = state;
    if (!reaperRunning) {
      // Without it, idle streams last until their close; the next stream
      // tries again.
      if (auto err = zthread::Background().Go(reapIdleStreams))
        zlog::Printf("idle stream reaper not started: {}\n", err.text());
      else
        reaperRunning = true;
    }
  }
  (*in.Data)[1] = zjson::Bytes(zylrpc::EncodeStreamChan(*chan));
  auto self = shared_from_this();
  auto started = zthread::Background().Go([self, in, chan, state] {
    auto call = self->CallMulti("OnpremRpc.Putstream", in);
    std::int64_t c = 0;
    if (!call) {
      zlog::Printf("Putstream {}: {}\n", in.From, call.error().text());
      c = TryOSErrorCode(call.error());
    } else {
      c = drainUpload(*call);
    }
    if (c != 0) {
      state->code = c;
      // Nobody pulls this stream any more: writers and the close stop waiting.
      chan->Lost.store(true);
    }
    // Also after a failure, so that CloseStream never waits for a call that
    // is over.
    chan->Done->TrySend(1);
  });
  if (started) {
    // No stream without its call: the write fails here, as an I/O error.
    zlog::Printf("Putstream {}: {}\n", src, started.text());
    {
      std::lock_guard lk(streamStatesMu);
      streamStates.erase(chan->Entry);
    }
    zylrpc::DeleteStream(chan->Entry);
    cerr = kStreamStalled;
    return {};
  }
  *stream = chan->Entry;
  return {};
}

int Client::StreamWrite(std::int64_t stream, std::string_view bytes, std::int64_t off, std::int64_t& cerr) {
  if (stream < 1) {
    zlog::Printf("invalid stream id: {} \n", stream);
    cerr = -1;
    return 0;
  }
  auto chan = zylrpc::LookupStream(stream);
  auto state = streamState(stream);
  if (!chan || !state) {
    zlog::Printf("invalid stream id: {} \n", stream);
    cerr = -1;
    return 0;
  }
  state->touch();
  if (bytes.empty()) return 0;
  Outgoing o;
  o.Message = "Data";
  thread_local std::vector<char> lz4state(static_cast<std::size_t>(LZ4_sizeofState()));
  if (auto err = zylrpc::CompressBlock(bytes, o.Data.str(), lz4state.data())) {
    zlog::Printf("compress error channel {}, stream id {} : {} \n", static_cast<const void*>(chan.get()), stream,
                 err.text());
    state->fail(*chan, 5);  // the block never goes: the on-prem copy would be wrong
    return -1;
  }
  o.Error = static_cast<std::int64_t>(o.Data.size());
  o.Next = off;
  // Writers of one stream take turns, so that each waits for the previous
  // block to leave the queue and no block is ever dropped.
  std::lock_guard lk(state->writeMu);
  if (state->ended) {
    // Ended meanwhile (by the idle reaper): a block behind the final part
    // would reach nobody.
    zlog::Printf("invalid stream id: {} \n", stream);
    cerr = -1;
    return 0;
  }
  // The previous block must leave first, within the stream's bound: past
  // it the stream has failed, and so has every later write.
  const auto deadline = Clock::now() + state->wait;
  while (chan->Resc->Size() > 0 && !chan->Lost.load()) {
    if (Clock::now() >= deadline) {
      zlog::Printf("stream {} of {}: the on-prem side took nothing for {} ms; the stream failed\n", stream,
                   state->path, std::chrono::duration_cast<std::chrono::milliseconds>(state->wait).count());
      state->fail(*chan, kStreamStalled);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (chan->Lost.load() || !chan->Resc->Send(std::move(o))) {
    // A block that did not go leaves the on-prem copy wrong: the stream
    // has failed, whatever comes after.
    state->fail(*chan, 5);
    cerr = state->code.load();
  }
  state->touch();
  return 0;
}

zerr::Error Client::CloseStream(std::int64_t stream, const std::string& path, std::int64_t& cerr) {
  if (stream < 1) {
    zlog::Printf("invalid stream id: {} \n", stream);
    return {};
  }
  auto chan = zylrpc::LookupStream(stream);
  auto state = streamState(stream);
  if (!chan || !state || state->ending.exchange(true)) {
    bool lost;
    {
      std::lock_guard lk(streamStatesMu);
      lost = idleEnded.erase(stream) > 0;
    }
    if (lost) {
      // The writer left it unused and it ended without its attributes: the
      // on-prem copy is incomplete, which the close must not hide.
      zlog::Printf("CloseStream: stream {} of {} had been ended unused\n", stream, path);
      cerr = 5;
      return {};
    }
    zlog::Printf("invalid stream id: {} \n", stream);
    return {};
  }
  // Whatever fails here, the stream ends: without its attribute part the
  // on-prem side keeps the blocks and reports the stream incomplete.
  std::optional<Outgoing> attr;
  zylrpc::Entry e;
  e.name = baseName(path);
  if (::lstat(path.c_str(), &e.st) != 0) {
    auto err = zerr::Error::Path("lstat", path, errno);
    zlog::Printf("CloseStream failed Stat file {}, error {}\n", path, err.text());
    cerr = TryOSErrorCode(err);
  } else if (auto desc = zylrpc::EncodeFileInfoWithLink({e}, ""); !desc) {
    zlog::Printf("CloseStream json marshal error {}\n", desc.error().text());
    cerr = TryOSErrorCode(desc.error());
  } else {
    attr.emplace();
    attr->Message = "Metadata";
    attr->Data = zjson::Bytes(*desc);
  }
  endStream(stream, chan, state, attr ? &*attr : nullptr);
  if (std::int64_t c = state->code.load(); c && attr) cerr = c;
  return {};
}

}  // namespace clib
