#include "app/zylrpc/service.h"

#include "pkg/util/zlog/log.h"

namespace zylrpc {

namespace {

// A method this side does not serve: no work, code -1, a normal reply.
zerr::Error WrongSide(const char* line, Outgoing& out) {
  zlog::Print(line);
  out.Error = -1;
  return {};
}

void Busy() { OnpremIdle.store(false); }

}  // namespace

// ---- OnpremRpc: every method marks the on-prem side busy first -----------

zerr::Error OnpremRpc::Getfile(const Incoming& in, Out& out) { return Busy(), impl::Getfile(in, out, true); }
zerr::Error OnpremRpc::Putfile(const Incoming& in, Out& out) { return Busy(), impl::Putfile(in, out); }
zerr::Error OnpremRpc::Putstream(const Incoming& in, Out& out) { return Busy(), impl::Putstream(in, out); }
zerr::Error OnpremRpc::Readdir(const Incoming& in, Out& out) { return Busy(), impl::Readdir(in, out, true); }
zerr::Error OnpremRpc::GetAttrib(const Incoming& in, Outgoing& out) { return Busy(), impl::GetAttrib(in, out, true); }
zerr::Error OnpremRpc::SetAttrib(const Incoming& in, Outgoing& out) { return Busy(), impl::SetAttrib(in, out, true); }
zerr::Error OnpremRpc::Readlink(const Incoming& in, Outgoing& out) { return Busy(), impl::Readlink(in, out, true); }
zerr::Error OnpremRpc::Rename(const Incoming& in, Outgoing& out) { return Busy(), impl::Rename(in, out); }
zerr::Error OnpremRpc::Unlink(const Incoming& in, Outgoing& out) { return Busy(), impl::Unlink(in, out); }
zerr::Error OnpremRpc::Mkdir(const Incoming& in, Outgoing& out) { return Busy(), impl::Mkdir(in, out); }
zerr::Error OnpremRpc::Ftruncate(const Incoming& in, Outgoing& out) { return Busy(), impl::Ftruncate(in, out); }
zerr::Error OnpremRpc::Fchmod(const Incoming& in, Outgoing& out) { return Busy(), impl::Fchmod(in, out); }
zerr::Error OnpremRpc::Utimes(const Incoming& in, Outgoing& out) { return Busy(), impl::Utimes(in, out); }
zerr::Error OnpremRpc::Logpath(const Incoming& in, Outgoing& out) { return Busy(), impl::Logpath(in, out); }
zerr::Error OnpremRpc::LockFile(const Incoming& in, Outgoing& out) { return Busy(), impl::LockFile(in, out); }
zerr::Error OnpremRpc::CloseFD(const Incoming& in, Outgoing& out) { return Busy(), impl::CloseFD(in, out); }
zerr::Error OnpremRpc::Getautofs(const Incoming& in, Outgoing& out) { return Busy(), impl::Getautofs(in, out); }

zerr::Error OnpremRpc::ReadMetadir(const Incoming&, Out& out) {
  Busy();
  Outgoing reply;
  (void)WrongSide("OnpremRpc ReadMetadir invalid use", reply);  // the refusal travels in reply.Error
  out.Final(reply);
  return {};
}
zerr::Error OnpremRpc::UpdateInfra(const Incoming&, Outgoing& out) {
  Busy();
  return WrongSide("OnpremRpc UpdateInfra invalid use", out);
}
zerr::Error OnpremRpc::Snapshot(const Incoming&, Outgoing& out) {
  Busy();
  return WrongSide("OnpremRpc Snapshot invalid use", out);
}

// ---- OffpremRpc --------------------------------------------------------------

zerr::Error OffpremRpc::Getfile(const Incoming& in, Out& out) { return impl::Getfile(in, out, false); }
zerr::Error OffpremRpc::Getstream(const Incoming& in, Out& out) { return impl::Getstream(in, out); }
zerr::Error OffpremRpc::Readdir(const Incoming& in, Out& out) { return impl::Readdir(in, out, false); }
zerr::Error OffpremRpc::GetAttrib(const Incoming& in, Outgoing& out) { return impl::GetAttrib(in, out, false); }
zerr::Error OffpremRpc::SetAttrib(const Incoming& in, Outgoing& out) { return impl::SetAttrib(in, out, false); }
zerr::Error OffpremRpc::Readlink(const Incoming& in, Outgoing& out) { return impl::Readlink(in, out, false); }
zerr::Error OffpremRpc::ReadMetadir(const Incoming& in, Out& out) { return impl::ReadMetadir(in, out); }
zerr::Error OffpremRpc::UpdateInfra(const Incoming& in, Outgoing& out) { return impl::UpdateInfra(in, out); }
zerr::Error OffpremRpc::Snapshot(const Incoming& in, Outgoing& out) { return impl::Snapshot(in, out); }

zerr::Error OffpremRpc::Rename(const Incoming&, Outgoing& out) { return WrongSide("OffpremRpc Rename invalid use\n", out); }
zerr::Error OffpremRpc::UnlinkRename(const Incoming&, Outgoing& out) {
  return WrongSide("OffpremRpc Unlink invalid use\n", out);
}
zerr::Error OffpremRpc::Mkdir(const Incoming&, Outgoing& out) { return WrongSide("OffpremRpc Mkdir invalid use\n", out); }
zerr::Error OffpremRpc::Ftruncate(const Incoming&, Outgoing& out) {
  return WrongSide("OffpremRpc Ftruncate invalid use\n", out);
}
zerr::Error OffpremRpc::Fchmod(const Incoming&, Outgoing& out) { return WrongSide("OffpremRpc Fchmod invalid use\n", out); }
zerr::Error OffpremRpc::Utimes(const Incoming&, Outgoing& out) { return WrongSide("OffpremRpc Utimes invalid use\n", out); }
zerr::Error OffpremRpc::Logpath(const Incoming&, Outgoing& out) {
  return WrongSide("OffpremRpc Logpath invalid use\n", out);
}
zerr::Error OffpremRpc::LockFile(const Incoming&, Outgoing& out) {
  return WrongSide("OffpremRpc LockFile invalid use\n", out);
}
zerr::Error OffpremRpc::CloseFD(const Incoming&, Outgoing& out) {
  return WrongSide("OffpremRpc CloseFD invalid use\n", out);
}
zerr::Error OffpremRpc::Getautofs(const Incoming&, Outgoing& out) {
  return WrongSide("OffpremRpc Getautofs invalid use", out);
}

// ---- registration -------------------------------------------------------------

void Register(birpc::Registry& reg, std::shared_ptr<OnpremRpc> s) {
  using birpc::Single;
  using birpc::Streamed;
  using S = OnpremRpc;
  reg.RegisterService("OnpremRpc", {
                                       Streamed("Getfile", s, &S::Getfile),
                                       Streamed("Putfile", s, &S::Putfile),
                                       Streamed("Putstream", s, &S::Putstream),
                                       Streamed("Readdir", s, &S::Readdir),
                                       Single("GetAttrib", s, &S::GetAttrib),
                                       Single("SetAttrib", s, &S::SetAttrib),
                                       Single("Readlink", s, &S::Readlink),
                                       Single("Rename", s, &S::Rename),
                                       Single("Unlink", s, &S::Unlink),
                                       Single("Mkdir", s, &S::Mkdir),
                                       Single("Ftruncate", s, &S::Ftruncate),
                                       Single("Fchmod", s, &S::Fchmod),
                                       Single("Utimes", s, &S::Utimes),
                                       Single("Logpath", s, &S::Logpath),
                                       Single("LockFile", s, &S::LockFile),
                                       Single("CloseFD", s, &S::CloseFD),
                                       Streamed("ReadMetadir", s, &S::ReadMetadir),
                                       Single("UpdateInfra", s, &S::UpdateInfra),
                                       Single("Getautofs", s, &S::Getautofs),
                                       Single("Snapshot", s, &S::Snapshot),
                                   });
}

void Register(birpc::Registry& reg, std::shared_ptr<OffpremRpc> s) {
  using birpc::Single;
  using birpc::Streamed;
  using S = OffpremRpc;
  reg.RegisterService("OffpremRpc", {
                                        Streamed("Getfile", s, &S::Getfile),
                                        Streamed("Getstream", s, &S::Getstream),
                                        Streamed("Readdir", s, &S::Readdir),
                                        Single("GetAttrib", s, &S::GetAttrib),
                                        Single("SetAttrib", s, &S::SetAttrib),
                                        Single("Readlink", s, &S::Readlink),
                                        Single("Rename", s, &S::Rename),
                                        Single("UnlinkRename", s, &S::UnlinkRename),
                                        Single("Mkdir", s, &S::Mkdir),
                                        Single("Ftruncate", s, &S::Ftruncate),
                                        Single("Fchmod", s, &S::Fchmod),
                                        Single("Utimes", s, &S::Utimes),
                                        Single("Logpath", s, &S::Logpath),
                                        Single("LockFile", s, &S::LockFile),
                                        Single("CloseFD", s, &S::CloseFD),
                                        Streamed("ReadMetadir", s, &S::ReadMetadir),
                                        Single("UpdateInfra", s, &S::UpdateInfra),
                                        Single("Getautofs", s, &S::Getautofs),
                                        Single("Snapshot", s, &S::Snapshot),
                                    });
}

}  // namespace zylrpc
