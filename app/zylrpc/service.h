// The file service: OnpremRpc (served by the on-prem client over its tree)
// and OffpremRpc (served by the cloud-side module over its cache).
//
// The on-prem tree is changed so that a failure leaves it as it was:
// - Putfile pulls a regular file into a file beside the destination
//   (unnamed with O_TMPFILE, else a ".NAME.zylput.*" temporary), gives it the
//   old owner and group, then the source's mode and times, and renames it
//   over the destination only when complete. Files with more than one hard
//   link, owners this process cannot give, destinations that cannot be
//   replaced (a mount point) and append-only directories are written in
//   place, never through a symbolic link (an entry of another kind is
//   removed first; the open uses O_NOFOLLOW). A pull that expires before
//   any part arrived is sent again up to kPullResends times, then Putfile
//   answers kPullTimeoutCode (transfer.h).
// - Rename uses rename(2); a target that must give way (a non-empty
//   directory, an entry of another kind) is moved aside and removed only
//   once the rename succeeded, or put back when it failed. One entry
//   reached under two names (a bind mount) is refused, never unlinked.
// - Lock slots (locks.cpp): the slot and each request count one use of a
//   file; the last use closes the descriptor.
#pragma once

#include <memory>
#include <mutex>

#include "app/zylrpc/records.h"
#include "pkg/birpc/endpoint.h"
#include "pkg/birpc/registry.h"

namespace zylrpc {

// The slot in which the client library keeps its endpoint; services call
// back to the peer through it.
class EndpointSlot {
 public:
  std::shared_ptr<birpc::Endpoint> Get() const {
    std::lock_guard lk(mu_);
    return ep_;
  }
  void Set(std::shared_ptr<birpc::Endpoint> ep) {
    std::lock_guard lk(mu_);
    ep_ = std::move(ep);
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<birpc::Endpoint> ep_;
};

using Out = birpc::Stream<Outgoing>;

class OnpremRpc {
 public:
  explicit OnpremRpc(std::shared_ptr<EndpointSlot> ep = nullptr) : Endpoint(std::move(ep)) {}
  // Not owned: the slot owns the endpoint, whose registry owns this service.
  std::weak_ptr<EndpointSlot> Endpoint;

  zerr::Error Getfile(const Incoming& in, Out& out);
  zerr::Error Putfile(const Incoming& in, Out& out);
  zerr::Error Putstream(const Incoming& in, Out& out);
  zerr::Error Readdir(const Incoming& in, Out& out);
  zerr::Error GetAttrib(const Incoming& in, Outgoing& out);
  zerr::Error SetAttrib(const Incoming& in, Outgoing& out);
  zerr::Error Readlink(const Incoming& in, Outgoing& out);
  zerr::Error Rename(const Incoming& in, Outgoing& out);
  zerr::Error Unlink(const Incoming& in, Outgoing& out);
  zerr::Error Mkdir(const Incoming& in, Outgoing& out);
  zerr::Error Ftruncate(const Incoming& in, Outgoing& out);
  zerr::Error Fchmod(const Incoming& in, Outgoing& out);
  zerr::Error Utimes(const Incoming& in, Outgoing& out);
  zerr::Error Logpath(const Incoming& in, Outgoing& out);
  zerr::Error LockFile(const Incoming& in, Outgoing& out);
  zerr::Error CloseFD(const Incoming& in, Outgoing& out);
  zerr::Error ReadMetadir(const Incoming& in, Out& out);  // wrong side
  zerr::Error UpdateInfra(const Incoming& in, Outgoing& out);  // wrong side
  zerr::Error Getautofs(const Incoming& in, Outgoing& out);
  zerr::Error Snapshot(const Incoming& in, Outgoing& out);  // wrong side
};

class OffpremRpc {
 public:
  explicit OffpremRpc(std::shared_ptr<EndpointSlot> ep = nullptr) : Endpoint(std::move(ep)) {}
  // Not owned: the slot owns the endpoint, whose registry owns this service.
  std::weak_ptr<EndpointSlot> Endpoint;

  zerr::Error Getfile(const Incoming& in, Out& out);
  zerr::Error Getstream(const Incoming& in, Out& out);
  zerr::Error Readdir(const Incoming& in, Out& out);
  zerr::Error GetAttrib(const Incoming& in, Outgoing& out);
  zerr::Error SetAttrib(const Incoming& in, Outgoing& out);
  zerr::Error Readlink(const Incoming& in, Outgoing& out);
  zerr::Error Rename(const Incoming& in, Outgoing& out);        // wrong side
  zerr::Error UnlinkRename(const Incoming& in, Outgoing& out);  // wrong side
  zerr::Error Mkdir(const Incoming& in, Outgoing& out);         // wrong side
  zerr::Error Ftruncate(const Incoming& in, Outgoing& out);     // wrong side
  zerr::Error Fchmod(const Incoming& in, Outgoing& out);        // wrong side
  zerr::Error Utimes(const Incoming& in, Outgoing& out);        // wrong side
  zerr::Error Logpath(const Incoming& in, Outgoing& out);       // wrong side
  zerr::Error LockFile(const Incoming& in, Outgoing& out);      // wrong side
  zerr::Error CloseFD(const Incoming& in, Outgoing& out);       // wrong side
  zerr::Error ReadMetadir(const Incoming& in, Out& out);
  zerr::Error UpdateInfra(const Incoming& in, Outgoing& out);
  zerr::Error Getautofs(const Incoming& in, Outgoing& out);  // wrong side
  zerr::Error Snapshot(const Incoming& in, Outgoing& out);
};

// Registers every method of the service under "OnpremRpc.<name>" /
// "OffpremRpc.<name>".
void Register(birpc::Registry& reg, std::shared_ptr<OnpremRpc> svc);
void Register(birpc::Registry& reg, std::shared_ptr<OffpremRpc> svc);

// The work behind the methods that both sides serve (onprem tells which side
// serves), implemented per area in their own files.
namespace impl {
// Downloads, uploads and write-through streams.
zerr::Error Getfile(const Incoming& in, Out& out, bool onprem);
zerr::Error Putfile(const Incoming& in, Out& out);
zerr::Error Putstream(const Incoming& in, Out& out);
zerr::Error Getstream(const Incoming& in, Out& out);
// Listings, attributes and the namespace.
zerr::Error Readdir(const Incoming& in, Out& out, bool onprem);
zerr::Error GetAttrib(const Incoming& in, Outgoing& out, bool onprem);
zerr::Error SetAttrib(const Incoming& in, Outgoing& out, bool onprem);
zerr::Error Readlink(const Incoming& in, Outgoing& out, bool onprem);
zerr::Error Rename(const Incoming& in, Outgoing& out);
zerr::Error Unlink(const Incoming& in, Outgoing& out);
zerr::Error Mkdir(const Incoming& in, Outgoing& out);
zerr::Error Ftruncate(const Incoming& in, Outgoing& out);
zerr::Error Fchmod(const Incoming& in, Outgoing& out);
zerr::Error Utimes(const Incoming& in, Outgoing& out);
zerr::Error Logpath(const Incoming& in, Outgoing& out);
// Record locks.
zerr::Error LockFile(const Incoming& in, Outgoing& out);
zerr::Error CloseFD(const Incoming& in, Outgoing& out);
// Cache metadata, infra, snapshots.
zerr::Error ReadMetadir(const Incoming& in, Out& out);
zerr::Error UpdateInfra(const Incoming& in, Outgoing& out);
zerr::Error Getautofs(const Incoming& in, Outgoing& out);
zerr::Error Snapshot(const Incoming& in, Outgoing& out);
}  // namespace impl

}  // namespace zylrpc
