// The typed file-service calls: one method per operation of the peer's
// service. Each builds one request, sends it through Call or CallMulti, and
// hands back typed results, an error and the operation's code.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "pkg/clib/client.h"
#include "pkg/clib/internal.h"
#include "pkg/util/util_os_error/os_error.h"
#include "pkg/util/zfile/zfile.h"
#include "pkg/util/zlog/log.h"

namespace clib {

using zylrpc::Incoming;
using zylrpc::Outgoing;
using zylrpc::Timeval;

namespace {

Incoming request(const std::string& message, const std::string& from = "onprem1") {
  Incoming in;
  in.From = from;
  in.Message = message;
  in.Data = std::array<zjson::Bytes, 2>{};
  return in;
}

void setData0(Incoming& in, std::string v) { (*in.Data)[0] = zjson::Bytes(std::move(v)); }

// The first JSON value of text (what follows it is not read).
template <class T>
zerr::Error UnmarshalFirst(std::string_view text, T& out) {
  struct Ctx {
    T* out;
  } ctx{&out};
  return zjson::detail::WithRoot(text, true, &ctx, [](void* c, const zjson::detail::El& root) -> zerr::Error {
    return zjson::detail::Read(root, *static_cast<Ctx*>(c)->out, 0, "");
  });
}

}  // namespace

zerr::Error Client::Readdir(const std::string& name, const std::string& passthrough,
                            std::vector<zylrpc::FileInfoWithLink>& list, std::int64_t& cerr) {
  list.clear();
  Incoming in = request(name);
  in.Passthrough = passthrough;
  auto call = CallMulti(Peer() + ".Readdir", in);
  if (!call) {
    zlog::Printf("Readdir {}: {}", name, call.error().text());
    cerr = util_os_error::TryOSErrorCode(call.error());
    return call.error();
  }
  while (auto part = (*call)->Recv()) {
    if (part->Err) {
      if (part->Err.text() == "ERR_SLOPPY_AUTOMOUNTPATH") {
        zlog::Printf("Readdir {}: a mount point", name);
        cerr = 30000;
      } else {
        zlog::Printf("Readdir {}: {}", name, part->Err.text());
        cerr = -1;
      }
      return {};
    }
    Outgoing o;
    if (auto err = part->Decode(o)) {
      zlog::Printf("Readdir {}: {}", name, err.text());
      cerr = -1;
      return {};
    }
    cerr = o.Error;
    if (o.Error == 30000) return {};
    if (o.Data.empty()) continue;
    std::vector<zylrpc::FileInfoWithLink> entries;
    if (auto err = zjson::Unmarshal(o.Data.str(), entries)) {
      zlog::Printf("Readdir {}: decoding the listing: {}", name, err.text());
      return err;
    }
    list.insert(list.end(), std::make_move_iterator(entries.begin()), std::make_move_iterator(entries.end()));
  }
  return {};
}

zerr::Error Client::GetAttrib(const std::string& name, std::optional<zylrpc::FileInfo>& info, std::string& target,
                              std::int64_t& cerr) {
  return GetAttribEnd(name, GetAttribStart(name), info, target, cerr);
}

Client::Pending Client::GetAttribStart(const std::string& name) { return CallFirst(Peer() + ".GetAttrib", request(name)); }

zerr::Error Client::GetAttribEnd(const std::string& name, Pending call, std::optional<zylrpc::FileInfo>& info,
                                 std::string& target, std::int64_t& cerr) {
  info.reset();
  target.clear();
  Outgoing o;
  if (auto err = call ? birpc::Endpoint::FirstReply(**call, o) : call.error()) {
    zlog::Printf("GetAttrib {}: {}", name, err.text());
    cerr = o.Error;
    return err;
  }
  cerr = o.Error;
  std::vector<zylrpc::FileInfoWithLink> entries;
  if (auto err = zjson::Unmarshal(o.Data.str(), entries)) return err;
  if (entries.empty()) return zerr::Error::Msg("GetAttrib " + name + ": empty answer");
  info = std::move(entries[0].Fileinfo);
  target = std::move(entries[0].TargetLink);
  return {};
}

namespace {
// A single call without reply data: the peer's code goes to cerr.
template <class Do>
zerr::Error plainCall(Client& c, const std::string& method, const Incoming& in, std::int64_t& cerr,
                      const std::string& what) {
  Outgoing o;
  if (auto err = c.Call(c.Peer() + "." + method, in, o)) {
    zlog::Printf("{} {}: {}", method, what, err.text());
    cerr = o.Error;
    return err;
  }
  cerr = o.Error;
  return {};
}
}  // namespace

zerr::Error Client::SetAttrib(const std::string& name, std::uint32_t mode, std::int64_t& cerr) {
  Incoming in = request(name);
  setData0(in, zjson::Marshal(mode) + "\n");
  return plainCall<void>(*this, "SetAttrib", in, cerr, name);
}

zerr::Error Client::RenameFile(const std::string& src, const std::string& dst, std::int64_t& cerr) {
  Incoming in = request(src);
  setData0(in, zjson::Marshal(dst) + "\n");
  return plainCall<void>(*this, "Rename", in, cerr, src + " " + dst);
}

zerr::Error Client::UnlinkFile(const std::string& name, std::int64_t& cerr) {
  return plainCall<void>(*this, "Unlink", request(name), cerr, name);
}

zerr::Error Client::Readlink(const std::string& name, bool onprem, std::string& target,
                             std::vector<zylrpc::FileInfo>& list, std::int64_t& cerr) {
  target.clear();
  list.clear();
  Outgoing o;
  if (auto err = Call(Location(onprem) + ".Readlink", request(name, onprem ? "onprem1" : "offprem1"), o)) {
    zlog::Printf("Readlink {}: {}", name, err.text());
    cerr = o.Error;
    return err;
  }
  cerr = o.Error;
  if (!o.Data.empty()) {
    if (auto err = UnmarshalFirst(o.Data.str(), list)) {
      zlog::Printf("Readlink {}: {}", name, err.text());
      list.clear();
      return err;
    }
  }
  target = o.Message;
  return {};
}

zerr::Error Client::ReadMetadir(const std::string& mountpath, const std::string& name,
                                std::vector<zylrpc::ZylMetaInfo>& list, std::int64_t& cerr) {
  list.clear();
  Incoming in = request(name);
  in.Passthrough = mountpath;
  auto call = CallMulti(Peer() + ".ReadMetadir", in);
  if (!call) {
    zlog::Printf("ReadMetadir {}: {}", name, call.error().text());
    cerr = -1;
    return call.error();
  }
  while (auto part = (*call)->Recv()) {
    Outgoing o;
    zerr::Error err = part->Err ? part->Err : part->Decode(o);
    if (err) {
      zlog::Printf("ReadMetadir {}: {}", name, err.text());
      cerr = -1;
      return {};
    }
    // A failed walk of the metadata directory comes as a code without data;
    // it must not read as an empty directory.
    if (o.Error != 0) cerr = o.Error;
    if (o.Data.empty()) continue;
    std::vector<zylrpc::ZylMetaInfo> entries;
    if (auto derr = UnmarshalFirst(o.Data.str(), entries)) {
      zlog::Printf("ReadMetadir {}: {}", name, derr.text());
      cerr = -1;
      return derr;
    }
    list.insert(list.end(), std::make_move_iterator(entries.begin()), std::make_move_iterator(entries.end()));
  }
  return {};
}

zerr::Error Client::UpdateInfra(const std::string& infrafile, std::int64_t& cerr) {
  // A file that cannot be read whole is not sent as the whole infra file.
  auto read = zfile::ReadFile(infrafile);
  if (!read) {
    zlog::Printf("UpdateInfra {}: {}", infrafile, read.error().text());
    return read.error();
  }
  const std::string& data = *read;
  if (Peer() == "OnpremRpc") {
    if (auto err = putInfra(data)) {
      zlog::Printf("UpdateInfra: {}", err.text());
      return err;
    }
    StartPrefetchServer();
    return {};
  }
  Incoming in;
  in.Data = std::array<zjson::Bytes, 2>{zjson::Bytes(std::move(data)), zjson::Bytes()};
  Outgoing o;
  if (auto err = Call(Peer() + ".UpdateInfra", in, o)) {
    zlog::Printf("UpdateInfra: {}", err.text());
    cerr = o.Error;
    return err;
  }
  cerr = o.Error;
  return {};
}

zerr::Error Client::Getautofs(const std::string& name, std::int64_t& result, std::int64_t& cerr) {
  result = -1;
  Outgoing o;
  if (auto err = Call(Peer() + ".Getautofs", request(name), o)) {
    zlog::Printf("Getautofs {}: {}", name, err.text());
    cerr = o.Error;
    return err;
  }
  cerr = o.Error;
  std::int64_t v = 0;
  if (auto err = zjson::Unmarshal(o.Data.str(), v)) {
    zlog::Printf("Getautofs {}: {}", name, err.text());
    return err;
  }
  result = v;
  return {};
}

zerr::Error Client::Snapshot(const std::vector<std::string>& arg, model::Stdio& out, std::int64_t& cerr) {
  out = {};
  Incoming in = request("");
  setData0(in, zjson::Marshal(arg) + "\n");
  Outgoing o;
  if (auto err = Call(Peer() + ".Snapshot", in, o)) {
    out.Stderr = "rpc Snapshot failed: ";
    out.Error = err.text();
    cerr = o.Error;
    return err;
  }
  cerr = o.Error;
  if (auto err = zjson::Unmarshal(o.Data.str(), out)) {
    out = {};
    out.Stderr = "Snapshot: Json decode failed ";
    out.Error = err.text();
    return err;
  }
  return {};
}

zerr::Error Client::Logpath(const std::string& name, int& rc, std::int64_t& cerr) {
  auto err = plainCall<void>(*this, "Logpath", request(name), cerr, name);
  rc = err ? -1 : 0;
  return err;
}

zerr::Error Client::LockFile(const std::string& name, std::int64_t openflags, std::int64_t fcntl_comm,
                             zylrpc::LockRecord& lock, std::int64_t fd_local, int& rc, std::int64_t& slot,
                             std::int64_t& cerr) {
  zylrpc::LockArgs a;
  a.Openflags = openflags;
  a.Fcntl_comm = fcntl_comm;
  a.Lock_args = lock;
  a.Fd_local = fd_local;
  Incoming in = request(name);
  setData0(in, zjson::Marshal(a));
  Outgoing o;
  if (auto err = Call(Peer() + ".LockFile", in, o)) {
    zlog::Printf("LockFile {}: {}", name, err.text());
    cerr = o.Error;
    rc = -1;
    slot = 0;
    return err;
  }
  cerr = o.Error;
  zylrpc::LockRecord got;
  if (!o.Data.empty() && !zjson::Unmarshal(o.Data.str(), got)) lock = got;
  rc = 0;
  slot = o.Next;
  return {};
}

zerr::Error Client::CloseFD(std::int64_t fd_local, std::int64_t& cerr) {
  Incoming in = request("");
  in.Next = fd_local;
  return plainCall<void>(*this, "CloseFD", in, cerr, "slot " + std::to_string(fd_local));
}

zerr::Error Client::Ftruncate(const std::string& src, std::uint64_t size, std::int64_t& cerr) {
  Incoming in = request(src);
  setData0(in, zjson::Marshal(size) + "\n");
  return plainCall<void>(*this, "Ftruncate", in, cerr, src + " " + std::to_string(size));
}

zerr::Error Client::Fchmod(const std::string& src, std::uint64_t mode, std::int64_t& cerr) {
  Incoming in = request(src);
  setData0(in, zjson::Marshal(mode) + "\n");
  return plainCall<void>(*this, "Fchmod", in, cerr, src + " " + std::to_string(mode));
}

zerr::Error Client::Utimes(const std::string& src, const std::array<timeval, 2>& tv, std::int64_t& cerr) {
  std::vector<Timeval> t = {{tv[0].tv_sec, tv[0].tv_usec}, {tv[1].tv_sec, tv[1].tv_usec}};
  Incoming in = request(src);
  setData0(in, zjson::Marshal(t) + "\n");
  return plainCall<void>(*this, "Utimes", in, cerr, src);
}

zerr::Error Client::Mkdir(const std::string& localname, const std::string& name, int& rc, std::int64_t& cerr) {
  zylrpc::Entry e;
  auto slash = localname.rfind('/');
  e.name = slash == std::string::npos ? localname : localname.substr(slash + 1);
  if (::stat(localname.c_str(), &e.st) != 0) {
    auto err = zerr::Error::Path("stat", localname, errno);
    zlog::Printf("Mkdir {}: {}", localname, err.text());
    cerr = util_os_error::TryOSErrorCode(err);
    rc = -1;
    return {};
  }
  auto desc = zylrpc::EncodeFileInfoWithLink({e}, "");
  if (!desc) {
    zlog::Printf("Mkdir {}: {}", localname, desc.error().text());
    cerr = util_os_error::TryOSErrorCode(desc.error());
    rc = -1;
    return {};
  }
  Incoming in = request(name);
  setData0(in, *desc);
  auto err = plainCall<void>(*this, "Mkdir", in, cerr, name);
  rc = err ? -1 : 0;
  return err;
}

}  // namespace clib
