// Downloads (Getfile), uploads (Putfile) and write-through streams
// (Putstream on the on-prem side, Getstream on the cloud side).
//
// Every method runs on its request's own thread. A streamed reply hands its
// parts to the endpoint with Partial; WaitUnsent keeps at most a queue's worth
// of them waiting for the connection, so a slow receiver holds the sender back
// instead of making it buffer a whole file.
#include "app/zylrpc/transfer.h"

#include <fcntl.h>
#include <lz4.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <cstring>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "app/zylrpc/service.h"
#include "app/zylrpc/streams.h"
#include "pkg/util/util_os_error/os_error.h"
#include "pkg/util/zfile/zfile.h"
#include "pkg/util/zlog/log.h"
#include "pkg/util/zthread/zthread.h"

namespace zylrpc {

namespace {

std::atomic<std::uint64_t> bytesRead{0};
std::atomic<bool> unnamedOff{false};  // Putfile stages under a temporary name only

using util_os_error::TryOSErrorCode;
using Clock = std::chrono::steady_clock;

using zfile::Fd;

// Reads until buf is full or the file ends; a short read never leaves a gap.
zerr::Result<std::size_t> ReadFull(int fd, char* buf, std::size_t n, const std::string& path) {
  std::size_t got = 0;
  while (got < n) {
    ssize_t r = ::read(fd, buf + got, n - got);
    if (r < 0) {
      if (errno == EINTR) continue;
      return zerr::Fail(zerr::Error::Path("read", path, errno));
    }
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  return got;
}

// The raw stat mode bits that a mode word applies to a file.
mode_t ApplyBits(std::uint32_t modeWord) { return static_cast<mode_t>(mode::ToStat(modeWord) & 07777); }

std::string ParentDir(const std::string& p) {
  auto end = p.find_last_not_of('/');
  if (end == std::string::npos) return p.empty() ? "." : "/";
  auto slash = p.rfind('/', end);
  if (slash == std::string::npos) return ".";
  auto dirEnd = p.find_last_not_of('/', slash);
  if (dirEnd == std::string::npos) return "/";
  return p.substr(0, dirEnd + 1);
}

// Creates a directory with its missing parents, as "mkdir -p" does.
zerr::Error MkdirAll(const std::string& path, mode_t perm) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return zerr::Error::Path("mkdir", path, ENOTDIR);
  }
  auto parent = ParentDir(path);
  if (parent != path && parent != "." && parent != "/") {
    if (auto err = MkdirAll(parent, perm)) return err;
  }
  if (::mkdir(path.c_str(), perm) != 0) {
    int e = errno;
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return zerr::Error::Path("mkdir", path, e);
  }
  return {};
}

// Removes a file or an empty directory, reporting the more telling failure.
zerr::Error Remove(const std::string& path) {
  if (::unlink(path.c_str()) == 0) return {};
  int e = errno;
  if (::rmdir(path.c_str()) == 0) return {};
  if (errno != ENOTDIR) e = errno;
  return zerr::Error::Path("remove", path, e);
}

zerr::Error SetTimes(int fd, const std::string& path, const zjson::Time& mtime) {
  struct timespec ts[2];
  ts[0].tv_sec = 0;
  ts[0].tv_nsec = UTIME_NOW;
  ts[1].tv_sec = mtime.sec;
  ts[1].tv_nsec = mtime.nsec;
  int rc = fd >= 0 ? ::futimens(fd, ts) : ::utimensat(AT_FDCWD, path.c_str(), ts, 0);
  if (rc != 0) return zerr::Error::Path("chtimes", path, errno);
  return {};
}

Outgoing ErrorReply(std::string message, const zerr::Error& err) {
  Outgoing o;
  o.Message = std::move(message);
  o.Error = TryOSErrorCode(err);
  return o;
}

// Appends decompressed blocks to a file opened for synchronous writes,
// gathering them into runs of at least 2 MiB.
class RunWriter {
 public:
  RunWriter(int fd, std::string path) : fd_(fd), path_(std::move(path)), buf_(kFlushAt + kDecompressBuf) {}

  // Decompresses one block at the end of the buffered run.
  zerr::Result<std::size_t> AddBlock(std::string_view block) {
    if (used_ >= kFlushAt) {
      if (auto err = Flush()) return zerr::Fail(err);
    }
    auto n = DecompressBlock(block, buf_.data() + used_, kDecompressBuf);
    if (n) used_ += *n;
    return n;
  }

  zerr::Error Flush() {
    if (used_ == 0) return {};
    auto err = WriteFull(fd_, std::string_view(buf_.data(), used_), path_);
    used_ = 0;
    return err;
  }

 private:
  static constexpr std::size_t kFlushAt = 2 << 20;
  int fd_;
  std::string path_;
  std::vector<char> buf_;
  std::size_t used_ = 0;
};

std::size_t QueueCap() { return static_cast<std::size_t>(std::max(1, Max_ch_cap.load())); }

// The pieces of one Getfile request, read in order and made into chunk parts
// by a few worker threads ahead of the thread that sends them, so that
// compression and encoding of the next pieces overlap with the network
// writes of the earlier ones. Reads stay sequential on the descriptor (any
// kind of file), in piece order; at most `ahead` pieces are read before the
// sender has taken them, which bounds the memory of a transfer. With no
// workers (a file of one piece has nothing to overlap, or no thread could
// be started), the sender reads and encodes each piece itself as it takes it.
// Worker threads per transfer, and how many pieces they may read ahead.
constexpr int kPieceWorkers = 3;
constexpr std::int64_t kPiecesAhead = 3;

class PiecePipeline {
 public:
  struct Piece {
    zjson::Time time;    // when the piece was about to be read
    std::size_t n = 0;   // bytes read; 0 at the end of the file
    zerr::Error err;     // read or compression failure
    std::string json;    // the chunk part
  };

  PiecePipeline(int fd, const std::string& path, std::int64_t start, std::int64_t cap, int workers,
                std::int64_t ahead)
      : fd_(fd), path_(path), start_(start), cap_(cap), ahead_(ahead), threads_(kPieceWorkers) {
    // The pipeline runs on the workers that did start; with none, on the
    // sender alone.
    for (int i = 0; i < workers && i < kPieceWorkers; ++i) {
      if (auto err = threads_[static_cast<std::size_t>(i)].Start([this] { work(); })) {
        zlog::Printf("getFileAsync {}: {} of {} readers started: {}\n", path, started_, workers, err.text());
        break;
      }
      ++started_;
    }
  }

  ~PiecePipeline() {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.Join();
  }

  // The piece with index i; pieces are taken in order, each once.
  Piece Take(std::int64_t i) {
    if (started_ == 0) {
      if (!own_) own_ = std::make_unique<Buffers>();
      Piece p = read();
      encode(i, p, *own_);
      return p;
    }
    std::unique_lock lk(mu_);
    doneCv_.wait(lk, [&] { return done_.count(i) != 0; });
    auto node = done_.extract(i);
    taken_ = i + 1;
    lk.unlock();
    cv_.notify_all();
    return std::move(node.mapped());
  }

 private:
  // What reading and compressing one piece at a time takes.
  struct Buffers {
    std::unique_ptr<char[]> buf{new char[kChunk]};
    std::vector<char> state = std::vector<char>(static_cast<std::size_t>(LZ4_sizeofState()));
    std::unique_ptr<char[]> block{new char[kCompressBuf]};
  };

  // Reads the next piece into own.buf (its time, size or failure).
  Piece read(Buffers& own) {
    Piece p;
    p.time = zjson::Time::Now();
    auto n = ReadFull(fd_, own.buf.get(), kChunk, path_);
    if (!n) p.err = n.error();
    else p.n = *n;
    return p;
  }
  Piece read() { return read(*own_); }

  // Compresses what read() left in own.buf and makes piece i's chunk part.
  void encode(std::int64_t i, Piece& p, Buffers& own) {
    if (p.err || p.n == 0) return;
    bytesRead.fetch_add(p.n, std::memory_order_relaxed);
    // Straight into a buffer of the worst-case size: no resizing, no fill.
    const int z = LZ4_compress_fast_extState(own.state.data(), own.buf.get(), own.block.get(), static_cast<int>(p.n),
                                             static_cast<int>(kCompressBuf), 1);
    if (z <= 0) {
      p.err = zerr::Error::Msg("lz4: compression failed");
      zlog::Printf("ERROR: getFileAsync compress {}\n", p.err.text());
      return;
    }
    Outgoing head;
    head.Time = p.time;
    head.From = "onprem1";
    head.Message = path_;
    // The last piece that one reply may carry names where to go on: right
    // after its own bytes. Every earlier piece is full, so this is the
    // request's offset plus 1 MiB per chunk, unless this piece met the end
    // of a file that may still grow.
    if (i + 1 == cap_)
      head.Next = start_ + (cap_ - 1) * static_cast<std::int64_t>(kChunk) + static_cast<std::int64_t>(p.n);
    p.json = EncodeChunkPart(head, std::string_view(own.block.get(), static_cast<std::size_t>(z)));
  }

  void work() {
    Buffers own;
    for (;;) {
      std::int64_t i;
      Piece p;
      {
        // Reads happen in piece order: the index is taken and the piece read
        // under one lock.
        std::lock_guard rl(readMu_);
        {
          std::unique_lock lk(mu_);
          cv_.wait(lk, [&] { return stop_ || ended_ || next_ >= cap_ || next_ < taken_ + ahead_; });
          if (stop_ || ended_ || next_ >= cap_) return;
          i = next_++;
        }
        p = read(own);
        if (p.err || p.n == 0) {
          std::lock_guard lk(mu_);
          ended_ = true;
        }
      }
      encode(i, p, own);
      {
        std::lock_guard lk(mu_);
        done_.emplace(i, std::move(p));
      }
      doneCv_.notify_all();
    }
  }

  const int fd_;
  const std::string& path_;
  const std::int64_t start_, cap_, ahead_;
  std::mutex readMu_;
  std::mutex mu_;
  std::condition_variable cv_, doneCv_;
  std::int64_t next_ = 0, taken_ = 0;
  bool stop_ = false, ended_ = false;
  std::map<std::int64_t, Piece> done_;
  std::vector<zthread::Thread> threads_;
  int started_ = 0;
  std::unique_ptr<Buffers> own_;  // with no workers: the sender's
};

}  // namespace

// ---- shared helpers ----------------------------------------------------------

zerr::Error CompressBlock(std::string_view src, std::string& out, void* state) {
  const int cap = LZ4_compressBound(static_cast<int>(src.size()));
  if (cap <= 0) return zerr::Error::Msg("lz4: input too large for one block");
  out.resize(static_cast<std::size_t>(cap));
  int n = LZ4_compress_fast_extState(state, src.data(), out.data(), static_cast<int>(src.size()), cap, 1);
  if (n <= 0) return zerr::Error::Msg("lz4: compression failed");
  out.resize(static_cast<std::size_t>(n));
  return {};
}

zerr::Result<std::size_t> DecompressBlock(std::string_view block, char* dst, std::size_t capacity) {
  int n = LZ4_decompress_safe(block.data(), dst, static_cast<int>(block.size()), static_cast<int>(capacity));
  if (n < 0) return zerr::Fail(zerr::Error::Msg("lz4: invalid source or destination buffer too short"));
  return static_cast<std::size_t>(n);
}

zerr::Error WriteFull(int fd, std::string_view data, const std::string& path, std::int64_t off) {
  while (!data.empty()) {
    ssize_t w = off >= 0 ? ::pwrite(fd, data.data(), data.size(), off) : ::write(fd, data.data(), data.size());
    if (w < 0) {
      if (errno == EINTR) continue;
      return zerr::Error::Path("write", path, errno);
    }
    if (w == 0) return zerr::Error::Path("write", path, EIO);
    data.remove_prefix(static_cast<std::size_t>(w));
    if (off >= 0) off += w;
  }
  return {};
}

std::string HostName() {
  static std::mutex mu;
  static std::string name;
  static std::chrono::steady_clock::time_point readAt;
  static bool read = false;
  auto now = std::chrono::steady_clock::now();
  std::lock_guard lk(mu);
  if (!read || now - readAt >= std::chrono::seconds(1)) {
    char buf[256] = {};
    name = ::gethostname(buf, sizeof buf - 1) == 0 ? buf : "";
    readAt = now;
    read = true;
  }
  return name;
}

std::uint64_t GetfileBytesRead() { return bytesRead.load(); }

void SetUnnamedStagingForTest(bool on) { unnamedOff.store(!on); }

std::string EncodeChunkPart(const Outgoing& head, std::string_view block) {
  Outgoing small;
  small.Time = head.Time;
  small.From = head.From;
  small.Message = head.Message;
  small.Error = head.Error;
  small.Next = head.Next;
  const std::string rest = zjson::Marshal(small);
  // A Data that holds no bytes (Bytes::nil()) is written as null right
  // before "error"; inside a string the quotes would be escaped, so this is
  // the member itself.
  static constexpr std::string_view kNull = ",\"bytes\":null,";
  const auto at = rest.rfind(kNull);
  std::string out;
  out.reserve(rest.size() + (block.size() + 2) / 3 * 4 + 2);
  out.append(rest, 0, at + kNull.size() - 5);  // through "bytes":
  zjson::AppendBase64(out, block);  // quoted
  out.append(rest, at + kNull.size() - 1, std::string::npos);  // from the comma after null
  return out;
}

zerr::Error DecodePart(const birpc::Reply& part, Outgoing& o) {
  if (part.Err) return part.Err;
  if (!part.Result) return part.Decode(o);
  const std::string& js = *part.Result;
  if (auto span = birpc::MemberSpan(js, "bytes")) {
    std::string_view v(js.data() + span->first, span->second - span->first);
    // A string with escapes is no base64 text: the decoder refuses its
    // backslash, and the generic decoder below reads it.
    if (v.size() >= 2 && v.front() == '"') {
      std::string rest;
      rest.reserve(js.size() - v.size() + 4);
      rest.append(js, 0, span->first);
      rest += "null";
      rest.append(js, span->second, std::string::npos);
      Outgoing tmp;
      if (!zjson::Unmarshal(rest, tmp) &&
          zjson::Base64DecodeInto(v.substr(1, v.size() - 2), tmp.Data.str())) {
        o = std::move(tmp);
        return {};
      }
    }
  }
  // Anything unusual: the generic decoder gives the answer and its text.
  return part.Decode(o);
}

namespace impl {

// ---- Getfile -------------------------------------------------------------------

zerr::Error Getfile(const Incoming& in, Out& out, bool /*onprem*/) {
  const std::string& path = in.Message;
  // The last component is never followed: a file swapped for a symbolic
  // link after it was listed would serve the link's target, wherever it
  // lies (a link is served as a link, through Readlink). The opened file
  // must still be the one the path names.
  Fd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  struct stat opened {}, named {};
  if (f.get() >= 0 && (::fstat(f.get(), &opened) != 0 || ::lstat(path.c_str(), &named) != 0 ||
                       opened.st_dev != named.st_dev || opened.st_ino != named.st_ino)) {
    f.reset();
    errno = ESTALE;
  }
  if (f.get() < 0) {
    auto err = zerr::Error::Path("open", path, errno);
    zlog::Printf("ERROR: getFileAsync Could not open file {}: {}\n", path, err.text());
    out.Final(ErrorReply("ERROR: getFileAsync Could not open file " + path + ", error : " + err.text(), err));
    return {};
  }
  if (in.Passthrough == "streaming") {
    int fl = ::fcntl(f.get(), F_GETFL);
    if (fl < 0 || ::fcntl(f.get(), F_SETFL, fl & ~O_NONBLOCK) < 0) {
      auto err = zerr::Error::Sys(errno);
      zlog::Printf("ERROR: setting blocking mode on file {} : {}\n", path, err.text());
      out.Final(ErrorReply("ERROR: setting blocking mode on file " + path + ", error : " + err.text(), err));
      return {};
    }
  }
  if (in.Next != 0 && ::lseek(f.get(), in.Next, SEEK_SET) < 0) {
    auto err = zerr::Error::Path("seek", path, errno);
    out.Final(ErrorReply("Failed to seek file " + path + ", error : " + err.text(), err));
    return {};
  }
  ::posix_fadvise(f.get(), 0, 0, POSIX_FADV_SEQUENTIAL);

  const std::string host = HostName();
  const bool sameHost = !host.empty() && !in.Passthrough.empty() && in.Passthrough == host;
  const bool pause = sameHost || Global();
  const std::size_t window = QueueCap();

  const std::int64_t cap = Max_pkt_cap;
  // A regular file whose rest fits one piece is read on this thread: a
  // worker would only be started and stopped (most fetched files are small).
  int workers = kPieceWorkers;
  struct stat st {};
  if (::fstat(f.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size - in.Next <= static_cast<off_t>(kChunk))
    workers = 0;
  PiecePipeline pipe(f.get(), path, in.Next, cap, workers, kPiecesAhead);
  std::string held;  // the chunk held back so that the last one is the final part
  bool holding = false;
  std::int64_t pieces = 0;
  std::string finalPart;
  for (std::int64_t i = 0;; ++i) {
    auto p = pipe.Take(i);
    pieces = i + 1;
    if (p.err) {
      zlog::Printf("ERROR: getFileAsync RPC Getfile failed OnPrem Client {}\n", p.err.text());
      Outgoing fail = ErrorReply("ERROR: getFileAsync RPC Getfile failed OnPrem Client " + path + ", error : " +
                                     p.err.text(),
                                 p.err);
      fail.Time = p.time;
      fail.From = "onprem1";
      out.Final(fail);
      return {};
    }
    if (p.n == 0) {  // the end of the file
      if (holding) {
        finalPart = std::move(held);
      } else {
        Outgoing part;
        part.Time = p.time;
        part.From = "onprem1";
        part.Message = path;
        finalPart = zjson::Marshal(part);
      }
      break;
    }
    if (holding) {
      // A queue of window parts: wait for room; every tenth piece let the
      // endpoint take all of them first.
      bool ok = out.WaitUnsent(pieces % 10 == 0 ? 0 : window - 1);
      if (ok && pause) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      holding = false;
      if (!ok || !out.responder().PartialRaw(std::move(held))) return {};  // the caller is gone: stop reading
    }
    if (i + 1 >= cap) {
      finalPart = std::move(p.json);
      break;
    }
    held = std::move(p.json);
    holding = true;
  }
  out.responder().FinalRaw(std::move(finalPart));
  zlog::Printf("getFileAsync: Read file:{} in {} chunks from {} same_host {}\n", path, pieces, in.Next,
               zlog::Bool(sameHost));
  return {};
}

// ---- Putfile ---------------------------------------------------------------------

namespace {

// The outcome of pulling a file's content back from the cloud side.
struct PullResult {
  zerr::Error failure;      // the pull stopped early (transport, decoding, writing)
  std::int64_t code = 0;    // the code of a part that reported one
  std::string message;      // that part's message
  bool complete() const { return !failure && code == 0; }
};

PullResult PullFile(Out& out, const std::string& src, int fd, const std::string& dst) {
  PullResult res;
  RunWriter w(fd, dst);
  std::int64_t offset = 0;
  std::int64_t written = 0;
  const std::size_t window = QueueCap();
  bool progress = true;  // progress parts still reach the caller
  int resends = 0;       // of a pull that expired before any part
  for (;;) {
    Incoming req;
    req.From = "offprem1";
    req.Message = src;
    req.Passthrough = "streaming";
    req.Next = offset;
    auto call = out.Ep().CallWindowed("OffpremRpc.Getfile", req, kReplyWindow);
    bool handled = false, again = false;
    std::int64_t resume = 0;
    std::size_t lastSize = 0;
    while (auto part = call->Recv()) {
      if (part->Err) {
        zlog::Printf("Error: PutfileAsync  GetFileAsync {}\n", part->Err.text());
        if (part->Err.kind() == zerr::Kind::Timeout && !handled) {
          if (resends < kPullResends) {
            ++resends;
            again = true;
          } else {
            res.failure = zerr::Error::Msg("no part of " + src + " from offset " + std::to_string(offset) + " after " +
                                               std::to_string(resends + 1) + " pulls: Timeout",
                                           kPullTimeoutCode);
          }
        } else {
          res.failure = part->Err;
        }
        break;
      }
      handled = true;
      Outgoing o;
      if (auto err = DecodePart(*part, o)) {
        zlog::Printf("Error: PutfileAsync unmarshaling reply in GetFileAsync {}\n", err.text());
        res.failure = err;
        break;
      }
      if (o.Error != 0) {
        zlog::Printf("Error: PutfileAsync {}\n", o.Message);
        res.code = o.Error;
        res.message = o.Message;
        break;
      }
      if (!o.Data.empty()) {
        auto n = w.AddBlock(o.Data.str());
        if (!n) {
          zlog::Printf("Error: PutfileAsync GetfileAsync internal error decompressing buffer {}, {}\n", dst,
                       n.error().text());
          res.failure = n.error();
          break;
        }
        lastSize = *n;
        written += static_cast<std::int64_t>(*n);
      }
      if (o.Next == 0) {
        if (progress) progress = out.WaitUnsent(window) && out.Partial(Outgoing{});
        continue;
      }
      resume = o.Next;
    }
    if (res.failure || res.code) break;
    if (again) continue;
    if (resume == 0) break;  // the reply ended without a further offset: complete
    resends = 0;
    // Every chunk of a capped reply but one that met the end of the file holds
    // a full piece; anything else would leave a gap or an overlap.
    if (resume != written && !(resume > written && lastSize < kChunk)) {
      res.failure = zerr::Error::Msg("announced offset " + std::to_string(resume) + " but " +
                                     std::to_string(written) + " bytes arrived");
      break;
    }
    // Bytes are appended at what arrived: go on from there.
    offset = written;
  }
  if (auto err = w.Flush(); err && !res.failure) {
    zlog::Printf("Error: PutfileAsync {}\n", err.text());
    res.failure = err;
  }
  return res;
}

// The content of a small file carried in its upload request: the second
// data field, which the upload of a regular file otherwise leaves empty. It
// counts only when it holds exactly the file's described size; otherwise
// (an older cloud side, a file too large to carry, an empty one) the
// content is pulled.
std::optional<std::string_view> CarriedContent(const Incoming& in, const FileInfo& d) {
  if (!in.Data) return std::nullopt;
  const zjson::Bytes& b = (*in.Data)[1];
  if (b.size() == 0 || static_cast<std::int64_t>(b.size()) != d.Size) return std::nullopt;
  return std::string_view(b.str());
}

// The upload's content into fd: the carried bytes when the request has
// them, else pulled from the cloud side.
PullResult PutContent(Out& out, const Incoming& in, const FileInfo& d, int fd, const std::string& dst) {
  if (auto carried = CarriedContent(in, d)) {
    PullResult res;
    if (auto err = WriteFull(fd, *carried, dst)) {
      zlog::Printf("Error: PutfileAsync {}\n", err.text());
      res.failure = err;
    }
    return res;
  }
  return PullFile(out, in.From, fd, dst);
}

// The reply of a pull that did not bring the whole file.
Outgoing PullFailureReply(const Incoming& in, const std::string& path, const PullResult& pulled) {
  Outgoing o;
  if (pulled.failure) {
    const std::string text =
        "ERROR: PutfileAsync pull of " + in.From + " to " + path + " failed, error : " + pulled.failure.text();
    if (pulled.failure.kind() == zerr::Kind::Plain && pulled.failure.code() == kPullTimeoutCode) {
      o.Message = text;
      o.Error = kPullTimeoutCode;
    } else {
      o = ErrorReply(text, pulled.failure);
    }
  } else {
    o.Message = pulled.message;
    o.Error = pulled.code;
  }
  return o;
}

// Gives the finished file the source's mode, then its times; an error reply
// when either fails.
std::optional<Outgoing> ApplyAttributes(int fd, const std::string& path, const FileInfo& d) {
  if (::fchmod(fd, ApplyBits(d.Mode)) != 0) {
    auto err = zerr::Error::Path("chmod", path, errno);
    zlog::Printf("ERROR: PutfileAsync failed chmod file {}, error: {} \n", path, err.text());
    return ErrorReply("ERROR: PutfileAsync failed chmod file  " + path + ", error : " + err.text(), err);
  }
  if (auto err = SetTimes(fd, path, d.ModTime)) {
    zlog::Printf("ERROR: PutfileAsync failed chtimes file {}, error: {} \n", path, err.text());
    return ErrorReply("ERROR: PutfileAsync failed chtimes file  " + path + ", error : " + err.text(), err);
  }
  return std::nullopt;
}

// Opens the destination itself for writing, truncated, as a file that is
// rewritten in place; an error reply when that fails. An entry of another
// kind is removed first, never written through.
zerr::Result<int> OpenInPlace(const std::string& path, Outgoing& failure) {
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) {
    if (S_ISREG(st.st_mode)) {
      (void)::chmod(path.c_str(), 0644);
    } else if (auto err = Remove(path)) {
      zlog::Printf("ERROR: PutfileAsync error removing irregular file {} {}\n", path, err.text());
      failure = ErrorReply("ERROR: PutfileAsync failed opening  " + path + ", error : " + err.text(), err);
      return zerr::Fail(err);
    }
  }
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_SYNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) {
    auto err = zerr::Error::Path("open", path, errno);
    zlog::Printf("Error: PutfileAsync opening file {} {}\n", path, err.text());
    failure = ErrorReply("ERROR: PutfileAsync failed opening file " + path + ", error : " + err.text(), err);
    return zerr::Fail(err);
  }
  return fd;
}

// Writes the pulled content into the destination itself: for a file with
// further hard links, which must all see the new content, and where the
// destination cannot be replaced as a whole.
Outgoing PutInPlace(const Incoming& in, Out& out, const std::string& path, const FileInfo& d) {
  Outgoing failure;
  auto fd = OpenInPlace(path, failure);
  if (!fd) return failure;
  Fd f(*fd);
  auto pulled = PutContent(out, in, d, f.get(), path);
  // A file that did not arrive whole keeps its fresh time and default mode,
  // so nothing mistakes it for a finished copy of the source.
  if (!pulled.complete()) return PullFailureReply(in, path, pulled);
  if (auto o = ApplyAttributes(f.get(), path, d)) return *o;
  return {};
}

// Copies a finished file into the destination, rewriting it in place.
std::optional<Outgoing> CopyInPlace(int from, const std::string& path, const FileInfo& d) {
  Outgoing failure;
  auto fd = OpenInPlace(path, failure);
  if (!fd) return failure;
  Fd f(*fd);
  std::vector<char> buf(2 << 20);
  for (std::int64_t off = 0;;) {
    ssize_t n = ::pread(from, buf.data(), buf.size(), off);
    if (n < 0 && errno == EINTR) continue;
    zerr::Error err;
    if (n < 0) err = zerr::Error::Path("read", path, errno);
    else if (n > 0) err = WriteFull(f.get(), std::string_view(buf.data(), static_cast<std::size_t>(n)), path);
    if (err) {
      zlog::Printf("Error: PutfileAsync {}\n", err.text());
      return ErrorReply("ERROR: PutfileAsync failed writing file " + path + ", error : " + err.text(), err);
    }
    if (n == 0) break;
    off += n;
  }
  return ApplyAttributes(f.get(), path, d);
}

// True when no entry of dir can be removed or replaced (an append-only
// directory): a temporary name made there would stay for good.
bool KeepsEntries(const std::string& dir) {
  struct statx sx {};
  if (::statx(AT_FDCWD, dir.c_str(), 0, STATX_BASIC_STATS, &sx) != 0) return false;
  return (sx.stx_attributes_mask & STATX_ATTR_APPEND) != 0 && (sx.stx_attributes & STATX_ATTR_APPEND) != 0;
}

// A file beside the destination that takes the pulled content until it is
// complete: unnamed where the file system can (O_TMPFILE), else under a
// temporary name that is removed again unless the file is put in place. In
// a directory that keeps its entries it is only ever unnamed, and never
// put in place.
class Staged {
 public:
  explicit Staged(bool keeps) : keeps_(keeps) {}
  ~Staged() {
    if (!name_.empty()) (void)::unlink(name_.c_str());
  }
  // False (with errno set) when no such file can be made in dir.
  bool Open(const std::string& dir, const std::string& path) {
    dir_ = dir;
    base_ = path.substr(path.find_last_of('/') == std::string::npos ? 0 : path.find_last_of('/') + 1);
    if (!unnamedOff.load()) {
      int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_SYNC | O_CLOEXEC, 0600);
      if (fd >= 0) {
        fd_.reset(fd);
        return true;
      }
      if (errno != EOPNOTSUPP && errno != EISDIR) return false;
    }
    if (keeps_) {
      errno = EPERM;
      return false;
    }
    for (int i = 0; i < 100; ++i) {
      std::string name = TempName();
      int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_SYNC | O_CLOEXEC, 0600);
      if (fd >= 0) {
        fd_.reset(fd);
        name_ = std::move(name);
        return true;
      }
      if (errno != EEXIST) return false;
    }
    return false;
  }
  int fd() const { return fd_.get(); }

  // Puts the file in place of path; errno when it cannot.
  bool Replace(const std::string& path) {
    if (keeps_) {
      errno = EPERM;
      return false;
    }
    if (name_.empty()) {
      // Linked in under a temporary name first: rename(2) replaces the
      // destination in one step, which linking cannot.
      std::string name;
      for (int i = 0; i < 100 && name.empty(); ++i) {
        std::string n = TempName();
        const std::string proc = "/proc/self/fd/" + std::to_string(fd_.get());
        if (::linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, n.c_str(), AT_SYMLINK_FOLLOW) == 0 ||
            (errno == ENOENT && ::linkat(fd_.get(), "", AT_FDCWD, n.c_str(), AT_EMPTY_PATH) == 0)) {
          name = std::move(n);
        } else if (errno != EEXIST) {
          return false;
        }
      }
      if (name.empty()) return false;
      name_ = std::move(name);
    }
    if (::rename(name_.c_str(), path.c_str()) != 0) return false;
    name_.clear();
    return true;
  }

 private:
  std::string TempName() const {
    static std::atomic<std::uint64_t> seq{0};
    return (dir_ == "/" ? "" : dir_) + "/." + base_.substr(0, 160) + ".zylput." + std::to_string(::getpid()) + "." +
           std::to_string(seq.fetch_add(1));
  }
  const bool keeps_;
  Fd fd_;
  std::string dir_, base_;
  std::string name_;  // the file's name while it has a temporary one
};

// A regular file: pulled beside the destination, which is replaced only
// once the whole content, the mode and the times are in place; a failure
// leaves the destination as it was.
Outgoing PutRegular(const Incoming& in, Out& out, const std::string& path, const std::string& parent,
                    const FileInfo& d) {
  struct stat st;
  bool exists = ::lstat(path.c_str(), &st) == 0;
  if (!exists && errno != ENOENT) {
    auto err = zerr::Error::Path("open", path, errno);
    zlog::Printf("Error: PutfileAsync opening file {} {}\n", path, err.text());
    return ErrorReply("ERROR: PutfileAsync failed opening file " + path + ", error : " + err.text(), err);
  }
  if (exists && S_ISDIR(st.st_mode)) {
    // Only an empty directory gives way to a file.
    if (auto err = Remove(path)) {
      zlog::Printf("ERROR: PutfileAsync error removing irregular file {} {}\n", path, err.text());
      return ErrorReply("ERROR: PutfileAsync failed opening  " + path + ", error : " + err.text(), err);
    }
    exists = false;
  }
  const bool regular = exists && S_ISREG(st.st_mode);
  // Every link to the file must see the new content.
  if (regular && st.st_nlink > 1) return PutInPlace(in, out, path, d);

  const bool keeps = KeepsEntries(parent);
  Staged staged(keeps);
  if (!staged.Open(parent, path)) {
    if (keeps) return PutInPlace(in, out, path, d);
    auto err = zerr::Error::Path("open", path, errno);
    zlog::Printf("Error: PutfileAsync opening file {} {}\n", path, err.text());
    return ErrorReply("ERROR: PutfileAsync failed opening file " + path + ", error : " + err.text(), err);
  }
  if (regular) {
    // The new file keeps the owner and group of the one it replaces; where
    // this side may not give them, the file is rewritten in place instead.
    struct stat mine;
    if (::fstat(staged.fd(), &mine) == 0 && (mine.st_uid != st.st_uid || mine.st_gid != st.st_gid) &&
        ::fchown(staged.fd(), st.st_uid, st.st_gid) != 0)
      return PutInPlace(in, out, path, d);
  }
  auto pulled = PutContent(out, in, d, staged.fd(), path);
  if (!pulled.complete()) return PullFailureReply(in, path, pulled);
  if (auto o = ApplyAttributes(staged.fd(), path, d)) return *o;
  if (!staged.Replace(path)) {
    // A destination that cannot be replaced (a mount point, a directory
    // that only takes new entries) is rewritten in place, as far as it can
    // be.
    auto err = zerr::Error::Path("rename", path, errno);
    zlog::Printf("Error: PutfileAsync replacing file {} {}\n", path, err.text());
    if (auto o = CopyInPlace(staged.fd(), path, d)) return *o;
  }
  return {};
}

}  // namespace

zerr::Error Putfile(const Incoming& in, Out& out) {
  OnpremIdle.store(false);
  const std::string& path = in.Message;

  const std::string parent = ParentDir(path);
  struct stat st;
  if (::stat(parent.c_str(), &st) != 0) {
    if (errno == ENOENT) {
      if (auto err = MkdirAll(parent, 0777)) {
        zlog::Printf("ERROR: PutfileAsync failed mkdir dir {}, error {}\n", parent, err.text());
        out.Final(ErrorReply("ERROR: PutfileAsync Could not mkdir file " + parent + ", error : " + err.text(), err));
        return {};
      }
    } else {
      zlog::Printf("ERROR: PutfileAsync dir  {} stat, error {}\n", parent, zerr::Error::Path("stat", parent, errno).text());
    }
  }

  std::vector<FileInfoWithLink> list;
  std::string desc = in.Data ? (*in.Data)[0].str() : std::string();
  zerr::Error derr = zjson::Unmarshal(desc, list);
  if (!derr && list.empty()) derr = zerr::Error::Msg("the description lists no entry");
  if (derr) {
    zlog::Printf("ERROR: PutfileAsync json decode error {}\n", derr.text());
    out.Final(ErrorReply("ERROR: PutfileAsync FileInfo decode error " + derr.text(), derr));
    return {};
  }
  const FileInfo& d = list.front().Fileinfo;

  if (d.IsDir) {
    if (::lstat(path.c_str(), &st) != 0 && ::mkdir(path.c_str(), ApplyBits(d.Mode)) != 0) {
      auto err = zerr::Error::Path("mkdir", path, errno);
      zlog::Printf("ERROR: PutfileAsync failed mkdir dir {}, error {}\n", path, err.text());
      out.Final(ErrorReply("PutfileAsync failed mkdir dir  " + path + ", error : " + err.text(), err));
      return {};
    }
  } else if (d.Mode & mode::Symlink) {
    const std::string target = in.Data ? (*in.Data)[1].str() : std::string();
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno != ENOENT) {
        auto err = zerr::Error::Path("lstat", path, errno);
        zlog::Printf("ERROR: PutfileAsync failed to check symlink: {}", err.Debug());
        out.Final(ErrorReply("failed to check symlink: " + err.text(), err));
        return {};
      }
    } else if (auto err = Remove(path)) {
      zlog::Printf("ERROR: PutfileAsync failed to unlink {}: {}", path, err.Debug());
      out.Final(ErrorReply("failed to unlink: " + path + " Error :" + err.text(), err));
      return {};
    }
    if (::symlink(target.c_str(), path.c_str()) != 0) {
      auto err = zerr::Error::Msg("symlink " + target + " " + path + ": " + zerr::ErrnoText(errno));
      zlog::Printf("ERROR: PutfileAsync failed symlink {} to {}, error {}\n", target, path, err.text());
      out.Final(ErrorReply("ERROR: PutfileAsync failed symlink  " + target + " to " + path + ", error : " + err.text(),
                           err));
      return {};
    }
  } else if (d.Mode & mode::NamedPipe) {
    // Named pipes are not created on this side.
  } else {
    Outgoing o = PutRegular(in, out, path, parent, d);
    if (o.Error != 0 || !o.Message.empty()) {
      out.Final(o);
      return {};
    }
  }
  zlog::Printf("putFileAsync: Wrote file : {}\n", path);
  out.Final(Outgoing{});
  return {};
}

// ---- Putstream (on-prem side) ----------------------------------------------------

zerr::Error Putstream(const Incoming& in, Out& out) {
  OnpremIdle.store(false);
  const std::string& path = in.Message;
  // Not truncated: a stream rewrites only the blocks that the cloud side
  // wrote, and the attribute part sets the final size. A file swapped for a
  // symbolic link is never written through (its target may lie anywhere);
  // the stream fails, and the whole write-back replaces the link.
  Fd f(::open(path.c_str(), O_RDWR | O_CREAT | O_SYNC | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (f.get() < 0) {
    auto err = zerr::Error::Path("open", path, errno);
    zlog::Printf("Error: PutstreamAsync opening file {} {}\n", path, err.text());
    out.Final(ErrorReply("ERROR: PutstreamAsync failed opening file " + path + ", error : " + err.text(), err));
    return {};
  }

  Incoming req;
  req.From = "offprem1";
  req.Message = in.From;
  req.Passthrough = "streaming";
  req.Data = in.Data;
  req.Next = 0;
  // The window keeps what waits here for the (synchronous) writes bounded.
  auto call = out.Ep().CallWindowed("OffpremRpc.Getstream", req, kReplyWindow);

  // Progress parts keep the cloud side's Putstream call from expiring while
  // the stream is open for long.
  const auto progressEvery = std::max<Clock::duration>(out.Ep().Tick() / 4, std::chrono::milliseconds(1));
  auto lastProgress = Clock::now();
  bool progress = true;

  std::vector<char> buf(kDecompressBuf);
  zerr::Error failure;
  bool attributes = false;
  while (auto part = call->Recv()) {
    if (part->Err) {
      zlog::Printf("Error: PutstreamAsync  {}\n", part->Err.text());
      failure = part->Err;
      break;
    }
    Outgoing o;
    if (auto err = part->Decode(o)) {
      zlog::Printf("Error: PutstreamAsync unmarshaling reply in GetFileAsync {}\n", err.text());
      failure = err;
      break;
    }
    if (progress && Clock::now() - lastProgress >= progressEvery) {
      progress = out.Partial(Outgoing{});
      lastProgress = Clock::now();
    }
    if (o.Message == "Data") {
      if (o.Next < 0) {
        failure = zerr::Error::Path("seek", path, EINVAL);
        zlog::Printf("Error: PutstreamAsync fseek {} byte in {}, {}\n", o.Next, path, failure.text());
        break;
      }
      if (o.Error < 1) continue;
      if (static_cast<std::uint64_t>(o.Error) > o.Data.size()) {
        failure = zerr::Error::Msg("block of " + std::to_string(o.Data.size()) + " bytes claims a length of " +
                                   std::to_string(o.Error));
        zlog::Printf("Error: PutstreamAsync internal error decompressing buffer {}, {}\n", path, failure.text());
        break;
      }
      auto n = DecompressBlock(std::string_view(o.Data.str()).substr(0, static_cast<std::size_t>(o.Error)), buf.data(),
                               buf.size());
      if (!n) {
        failure = n.error();
        zlog::Printf("Error: PutstreamAsync internal error decompressing buffer {}, {}\n", path, failure.text());
        break;
      }
      if (auto err = WriteFull(f.get(), std::string_view(buf.data(), *n), path, o.Next)) {
        zlog::Printf("Error: PutstreamAsync {}\n", err.text());
        failure = err;
        break;
      }
    } else if (o.Message == "Metadata") {
      std::vector<FileInfoWithLink> list;
      zerr::Error derr = zjson::Unmarshal(o.Data.str(), list);
      if (!derr && list.empty()) derr = zerr::Error::Msg("the description lists no entry");
      if (derr) {
        zlog::Printf("ERROR: PutstreamAsync json decode error {}\n", derr.text());
        out.Final(ErrorReply("ERROR: PutstreamAsync FileInfo decode error " + derr.text(), derr));
        return {};
      }
      const FileInfo& d = list.front().Fileinfo;
      if (d.Size >= 0 && ::ftruncate(f.get(), d.Size) != 0) {
        auto err = zerr::Error::Path("truncate", path, errno);
        zlog::Printf("ERROR: PutstreamAsync failed truncate file {}, error: {} \n", path, err.text());
        out.Final(ErrorReply("ERROR: PutstreamAsync failed truncate file  " + path + ", error : " + err.text(), err));
        return {};
      }
      if (::fchmod(f.get(), ApplyBits(d.Mode)) != 0) {
        auto err = zerr::Error::Path("chmod", path, errno);
        zlog::Printf("ERROR: PutstreamAsync failed chmod file {}, error: {} \n", path, err.text());
        out.Final(ErrorReply("ERROR: PutstreamAsync failed chmod file  " + path + ", error : " + err.text(), err));
        return {};
      }
      if (auto err = SetTimes(f.get(), path, d.ModTime)) {
        zlog::Printf("ERROR: PutstreamAsync failed chtimes file {}, error: {} \n", path, err.text());
        out.Final(ErrorReply("ERROR: PutstreamAsync failed chtimes file  " + path + ", error : " + err.text(), err));
        return {};
      }
      attributes = true;
    }
    // Anything else (the empty final part, keep-alive parts) carries nothing.
  }
  if (failure) {
    out.Final(ErrorReply("ERROR: PutstreamAsync stream " + in.From + " to " + path + " failed, error : " + failure.text(),
                         failure));
    return {};
  }
  if (!attributes) {
    auto err = zerr::Error::Msg("the stream ended without its attribute part");
    zlog::Printf("ERROR: PutstreamAsync {} {}\n", path, err.text());
    out.Final(ErrorReply("ERROR: PutstreamAsync stream " + in.From + " to " + path + " incomplete, error : " + err.text(),
                         err));
    return {};
  }
  zlog::Printf("putStreamAsync: Wrote file : {}\n", path);
  out.Final(Outgoing{});
  return {};
}

// ---- Getstream (cloud side) ---------------------------------------------------

zerr::Error Getstream(const Incoming& in, Out& out) {
  std::string encoded = in.Data ? (*in.Data)[1].str() : std::string();
  auto entry = DecodeStreamEntry(encoded);
  if (!entry) {
    zlog::Printf("Error: Getstream decode error for file {}, {}\n", in.Message, entry.error().text());
    out.Final(ErrorReply("ERROR: Getstream decode error for file " + in.Message + ", error : " + entry.error().text(),
                         entry.error()));
    return {};
  }
  auto s = LookupStream(*entry);
  if (!s) {
    zlog::Printf("ERROR: getstream: {} no entry {}\n", in.Message, *entry);
    Outgoing o;
    o.Message = "ERROR: getstream: no entry " + in.Message + ", error : " + std::to_string(*entry);
    out.Final(o);
    return {};
  }

  // While the stream is idle, a keep-alive part well within the caller's
  // expiry keeps the pull from timing out.
  const auto keepalive = std::max<Clock::duration>(out.Ep().Tick() / 2, std::chrono::milliseconds(5));
  auto lastSent = Clock::now();
  const std::size_t window = QueueCap();
  auto send = [&](const Outgoing& o) {
    if (!out.WaitUnsent(window) || !out.Partial(o)) {
      s->Lost.store(true);
      zlog::Printf("ERROR: getstream: stream {} of {} lost its pull\n", s->Entry, in.Message);
      return false;
    }
    lastSent = Clock::now();
    return true;
  };

  for (;;) {
    bool timedOut = false;
    if (auto v = s->Resc->RecvFor(std::chrono::milliseconds(10), &timedOut)) {
      if (!send(*v)) return {};
      continue;
    }
    bool closing = !timedOut;  // Resc closed
    if (!closing) {
      if (s->Wait->TryRecv() || s->Wait->Closed()) closing = true;
    }
    if (closing) {
      // Everything queued before the close goes out first.
      while (auto v = s->Resc->TryRecv())
        if (!send(*v)) return {};
      auto last = s->Lastc->TryRecv();
      out.Final(last ? *last : Outgoing{});
      return {};
    }
    if (Clock::now() - lastSent >= keepalive) {
      Outgoing ka;
      ka.Message = kStreamKeepalive;
      if (!send(ka)) return {};
    }
  }
}

}  // namespace impl
}  // namespace zylrpc
