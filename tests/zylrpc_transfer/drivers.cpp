#include "tests/zylrpc_transfer/drivers.h"

#include <fcntl.h>
#include <lz4.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "app/zylrpc/transfer.h"
#include "pkg/util/util_os_error/os_error.h"
#include "pkg/util/zlog/log.h"
#include "tests/support/wait.h"

namespace xfer {

using zylrpc::Incoming;
using zylrpc::Outgoing;

zerr::Error Fetch(birpc::Endpoint& ep, const std::string& service, const std::string& remote, const std::string& dst,
                  std::int64_t& code, std::vector<Request>* requests, const std::string& passthrough,
                  std::int64_t window) {
  int fd = ::open(dst.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    code = util_os_error::TryOSErrorCode(zerr::Error::Path("open", dst, errno));
    return {};
  }
  std::vector<char> buf(zylrpc::kDecompressBuf);
  std::int64_t offset = 0;
  zerr::Error result;
  for (bool more = true; more;) {
    more = false;
    Incoming req;
    req.From = "onprem1";
    req.Message = remote;
    req.Next = offset;
    req.Passthrough = passthrough;
    zlog::Printf("Calling {}.Getfile: {} offset {}\n", service, remote, offset);
    auto call = window > 0 ? ep.CallWindowed(service + ".Getfile", req, window) : ep.CallMulti(service + ".Getfile", req);
    Request r;
    r.offset = offset;
    bool handled = false;
    while (auto part = call->Recv()) {
      if (part->Err) {
        if (part->Err.text() == "Timeout" && !handled) {
          more = true;
        } else {
          result = part->Err;
        }
        break;
      }
      handled = true;
      Outgoing o;
      if (auto err = zylrpc::DecodePart(*part, o)) {
        result = err;
        break;
      }
      code = o.Error;
      if (o.Error != 0) break;
      if (!o.Data.empty()) {
        auto n = zylrpc::DecompressBlock(o.Data.str(), buf.data(), buf.size());
        if (!n) {
          code = util_os_error::TryOSErrorCode(n.error());
          break;
        }
        if (auto err = zylrpc::WriteFull(fd, std::string_view(buf.data(), *n), dst)) {
          code = util_os_error::TryOSErrorCode(err);
          break;
        }
      }
      if (part->More > 0) ++r.partials;
      if (o.Next != 0) {
        r.finalNext = o.Next;
        offset = o.Next;
        more = true;
      }
    }
    if (requests && !(more && !handled)) requests->push_back(r);
    if (result || code != 0) break;
  }
  ::close(fd);
  return result;
}

Incoming UploadRequest(const std::string& src, const std::string& dst) {
  Incoming req;
  req.From = "onprem1";
  req.Message = dst;
  std::filesystem::path p(src);
  zylrpc::Entry e{p.filename().string(), {}};
  if (::lstat(src.c_str(), &e.st) != 0) return req;
  auto desc = zylrpc::EncodeFileInfoWithLink({e}, p.parent_path().string());
  std::string second;
  if (S_ISLNK(e.st.st_mode)) {
    second = std::filesystem::read_symlink(p).string();
  } else if (S_ISREG(e.st.st_mode)) {
    req.From = src;
  }
  req.Data = std::array<zjson::Bytes, 2>{zjson::Bytes(desc ? *desc : ""), zjson::Bytes(second)};
  return req;
}

UploadResult Upload(birpc::Endpoint& ep, const std::string& src, const std::string& dst) {
  UploadResult res;
  auto call = ep.CallMulti("OnpremRpc.Putfile", UploadRequest(src, dst));
  while (auto part = call->Recv()) {
    if (part->More > 0) {
      ++res.progress;
      continue;
    }
    if (part->Err) res.err = part->Err;
    else res.err = part->Decode(res.final);
  }
  return res;
}

std::unique_ptr<Stream> Stream::Open(birpc::Endpoint& ep, const std::string& src, const std::string& dst) {
  auto s = std::make_unique<Stream>();
  s->chan = zylrpc::RegisterStream();
  auto req = UploadRequest(src, dst);
  req.From = src;
  if (!req.Data) req.Data = std::array<zjson::Bytes, 2>{};
  (*req.Data)[1] = zjson::Bytes(zylrpc::EncodeStreamChan(*s->chan));
  auto call = ep.CallMulti("OnpremRpc.Putstream", req);
  s->task_ = std::thread([self = s.get(), call] {
    while (auto part = call->Recv()) {
      if (part->More > 0) continue;
      if (part->Err) self->callErr = part->Err;
      else self->callErr = part->Decode(self->callFinal);
    }
    // A call that ends before the stream was closed leaves nobody to pull it.
    if (!self->closed_ || self->callErr || self->callFinal.Error != 0) self->chan->Lost.store(true);
    self->chan->Done->TrySend(1);
  });
  return s;
}

Stream::~Stream() {
  if (!closed_) {
    chan->Lost.store(true);
    chan->Wait->TrySend(1);
  }
  if (task_.joinable()) task_.join();
  zylrpc::DeleteStream(chan->Entry);
}

int Stream::Write(std::string_view bytes, std::int64_t off, std::int64_t& code) {
  if (bytes.empty()) return 0;
  std::vector<char> state(static_cast<std::size_t>(LZ4_sizeofState()));
  Outgoing o;
  o.Message = "Data";
  if (auto err = zylrpc::CompressBlock(bytes, o.Data.str(), state.data())) return -1;
  o.Error = static_cast<std::int64_t>(o.Data.size());
  o.Next = off;
  testsupport::WaitFor([&] { return chan->Resc->Size() == 0 || chan->Lost.load(); });
  if (chan->Lost.load()) {
    code = 5;
    return 0;
  }
  chan->Resc->Send(std::move(o));
  return 0;
}

void Stream::PushRaw(Outgoing o) { chan->Resc->Send(std::move(o)); }

zerr::Error Stream::Close(const std::string& path, std::int64_t& code) {
  std::filesystem::path p(path);
  zylrpc::Entry e{p.filename().string(), {}};
  if (::lstat(path.c_str(), &e.st) != 0) {
    code = util_os_error::TryOSErrorCode(zerr::Error::Path("lstat", path, errno));
    return {};
  }
  auto desc = zylrpc::EncodeFileInfoWithLink({e}, p.parent_path().string());
  Outgoing attr;
  attr.Message = "Metadata";
  attr.Data = zjson::Bytes(*desc);
  testsupport::WaitFor([&] { return chan->Resc->Size() <= 10 || chan->Lost.load(); });
  closed_ = true;
  if (!chan->Lost.load()) {
    chan->Resc->Send(attr);
    chan->Lastc->Send(Outgoing{});
    chan->Wait->TrySend(1);
  }
  chan->Done->Recv();
  if (task_.joinable()) task_.join();
  if (chan->Lost.load() && code == 0) code = callFinal.Error ? callFinal.Error : 5;
  return {};
}

std::string Sha256File(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  std::vector<char> buf(4 << 20);
  ssize_t n;
  while ((n = ::read(fd, buf.data(), buf.size())) > 0) EVP_DigestUpdate(ctx, buf.data(), static_cast<size_t>(n));
  ::close(fd);
  unsigned char md[32];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx, md, &len);
  EVP_MD_CTX_free(ctx);
  static const char* d = "0123456789abcdef";
  std::string h;
  for (unsigned i = 0; i < len; ++i) h += {d[md[i] >> 4], d[md[i] & 15]};
  return n < 0 ? std::string() : h;
}

}  // namespace xfer
