// The debug methods of a client (Dbgapi) as its debug API calls them: fetch
// a file, a link target, attributes, a listing or cache records from the
// peer; update the peer's infra file; take a snapshot on the peer; end the
// process; start a tunnel; the idle timer; and the directory download.
//
// Every method first compares the argument's Pair with the client's pair
// setting byte for byte. The methods that call the peer try again while the
// connection is not "ready": at most 15 attempts with a wait of 60 s between
// them (the wait is injectable). Each returns its first result (what the
// debug API sends as JSON) and an error (seen by direct callers).
//
// Get_file (and the file branch of Download_dir) never writes the
// destination in place: it fetches into a new temporary beside it
// (GetfileInto), gives it the fetched mode and renames it over the
// destination, syncing it first when it replaces a file (or when the name
// was taken meanwhile); a new file is left to the kernel's writeback, and
// Download_dir's file branch syncs it after. While the connection is ready, its attribute lookup and
// its fetch go out together, and the lookup's answer is taken once the
// fetch has ended; it decides the outcome as if it had come first. A destination that is not a regular file is refused, and
// one that was there when the fetch began and is gone when it ends is not
// made again (its caller gave it up). Download_dir runs the zylsnap that
// lies beside the running program (DbgHooks::exe).
//
// Threads: each method runs on the thread of its request; the methods share
// only the client and the process's idle timer.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/zylrpc/records.h"
#include "model/records.h"
#include "pkg/zydbg/zydbg.h"

namespace birpc {
class ECall;
}

namespace clib {

class Client;

template <class T>
using Ret = zydbg::Ret<T>;

struct GetFileArg {
  std::string Pair, Filename, Loc_dirname;
  static constexpr auto zjson_fields() {
    return std::make_tuple(zjson::F("Pair", &GetFileArg::Pair), zjson::F("Filename", &GetFileArg::Filename),
                           zjson::F("Loc_dirname", &GetFileArg::Loc_dirname));
  }
};
struct GetLinkArg {
  std::string Pair, Linkname;
  static constexpr auto zjson_fields() {
    return std::make_tuple(zjson::F("Pair", &GetLinkArg::Pair), zjson::F("Linkname", &GetLinkArg::Linkname));
  }
};
struct GetAttribArg {
  std::string Pair, Filename;
  static constexpr auto zjson_fields() {
    return std::make_tuple(zjson::F("Pair", &GetAttribArg::Pair), zjson::F("Filename", &GetAttribArg::Filename));
  }
};
struct GetReaddirArg {
  std::string Pair, Dirname;
  static constexpr auto zjson_fields() {
    return std::make_tuple(zjson::F("Pair", &GetReaddirArg::Pair), zjson::F("Dirname", &GetReaddirArg::Dirname));
  }
};
struct GetMetadirArg {
  std::string Pair, MountPath, MetaDir;
  static constexpr auto zjson_fields() {
    return std::make_tuple(zjson::F("Pair", &GetMetadirArg::Pair), zjson::F("MountPath", &GetMetadirArg::MountPath),
                           zjson::F("MetaDir", &GetMetadirArg::MetaDir));
  }
};
struct UpdateInfraArg {
  std::string Pair, InfraFile;
  model::CloudCompute Compute;  // no key fills it; nothing reads it
  static constexpr auto zjson_fields() {
    return std::make_tuple(zjson::F("Pair", &UpdateInfraArg::Pair),
                           zjson::F("InfraFile", &UpdateInfraArg::InfraFile),
                           zjson::F("Compute", &UpdateInfraArg::Compute));
  }
};
struct SnapshotArg {
  std::string Pair, Mount_paths, Paths, Upload_filter, Download_filter, Upload_depth, Download_depth, Stream_depth,
      Sync_depth, Hybrid_depth, Upload_include, Upload_exclude, Download_include, Download_exclude, Hybrid_include,
      Hybrid_exclude, Reset_log_tag, Reset_appendlog;
  static constexpr auto zjson_fields() {
    using A = SnapshotArg;
    return std::make_tuple(
        zjson::F("Pair", &A::Pair), zjson::F("Mount_paths", &A::Mount_paths), zjson::F("Paths", &A::Paths),
        zjson::F("Upload_filter", &A::Upload_filter), zjson::F("Download_filter", &A::Download_filter),
        zjson::F("Upload_depth", &A::Upload_depth), zjson::F("Download_depth", &A::Download_depth),
        zjson::F("Stream_depth", &A::Stream_depth), zjson::F("Sync_depth", &A::Sync_depth),
        zjson::F("Hybrid_depth", &A::Hybrid_depth), zjson::F("Upload_include", &A::Upload_include),
        zjson::F("Upload_exclude", &A::Upload_exclude), zjson::F("Download_include", &A::Download_include),
        zjson::F("Download_exclude", &A::Download_exclude), zjson::F("Hybrid_include", &A::Hybrid_include),
        zjson::F("Hybrid_exclude", &A::Hybrid_exclude), zjson::F("Reset_log_tag", &A::Reset_log_tag),
        zjson::F("Reset_appendlog", &A::Reset_appendlog));
  }
};
struct DestroyAllArg {
  std::string Pair, Command;
  static constexpr auto zjson_fields() {
    return std::make_tuple(zjson::F("Pair", &DestroyAllArg::Pair), zjson::F("Command", &DestroyAllArg::Command));
  }
};
struct TunnelArg {
  std::string Pair, Life, Params;
  static constexpr auto zjson_fields() {
    return std::make_tuple(zjson::F("Pair", &TunnelArg::Pair), zjson::F("Life", &TunnelArg::Life),
                           zjson::F("Params", &TunnelArg::Params));
  }
};
struct IdleMonitor {
  std::string Pair, Zylrunpath, Project, Idletime;
  static constexpr auto zjson_fields() {
    return std::make_tuple(zjson::F("Pair", &IdleMonitor::Pair), zjson::F("Zylrunpath", &IdleMonitor::Zylrunpath),
                           zjson::F("Project", &IdleMonitor::Project), zjson::F("Idletime", &IdleMonitor::Idletime));
  }
};
struct DownloadArg {
  std::string Pair, CacheDir, Customer, Name, Src, Dst, Filter, Url, Port, Debug, Remote_repo_path;
  static constexpr auto zjson_fields() {
    using A = DownloadArg;
    return std::make_tuple(zjson::F("Pair", &A::Pair), zjson::F("CacheDir", &A::CacheDir),
                           zjson::F("Customer", &A::Customer), zjson::F("Name", &A::Name), zjson::F("Src", &A::Src),
                           zjson::F("Dst", &A::Dst), zjson::F("Filter", &A::Filter), zjson::F("Url", &A::Url),
                           zjson::F("Port", &A::Port), zjson::F("Debug", &A::Debug),
                           zjson::F("Remote_repo_path", &A::Remote_repo_path));
  }
};

// The result of Get_attributes.
struct StatTargetLink {
  zylrpc::FileInfo Stat;
  std::string TargetLink;
  static constexpr auto zjson_fields() {
    return std::make_tuple(zjson::F("Stat", &StatTargetLink::Stat),
                           zjson::F("TargetLink", &StatTargetLink::TargetLink));
  }
};

// What the methods may have replaced for tests.
struct DbgHooks {
  // The pause between two attempts while the connection is not ready.
  std::function<void(std::chrono::seconds)> wait;
  // How DestroyAll ends the process, and after how long.
  std::function<void(int)> exit;
  std::chrono::milliseconds destroyDelay{30000};
  // The idle timer's hour.
  std::chrono::milliseconds hour{3600 * 1000};
  // The running program, beside which zylsnap lies (empty: /proc/self/exe).
  std::string exe;
  // Whether Download_dir honours a "--list" entry of the filter (the
  // cloud-side client embedded in the NFS module does not: a single file is
  // always downloaded there).
  bool listMode = true;
};

// Until every in-process tunnel that ConnectTunnel started so far has ended
// and let go of everything it held. A tunnel ends with its websocket; the
// process's end (std::_Exit) does not wait for them.
void WaitForTunnels();

class Dbgapi {
 public:
  Dbgapi(std::weak_ptr<Client> cl, std::string pair, DbgHooks hooks = {});

  Ret<std::string> Get_file(const GetFileArg& a) const;
  Ret<std::string> Get_link(const GetLinkArg& a) const;
  Ret<StatTargetLink> Get_attributes(const GetAttribArg& a) const;
  Ret<std::vector<zylrpc::FileInfoWithLink>> Get_readdir(const GetReaddirArg& a) const;
  Ret<std::vector<zylrpc::ZylMetaInfo>> Get_metadir(const GetMetadirArg& a) const;
  Ret<std::string> Update_infra(const UpdateInfraArg& a) const;
  Ret<model::Stdio> Snapshot(const SnapshotArg& a) const;
  Ret<std::string> DestroyAll(const DestroyAllArg& a) const;
  Ret<std::string> ConnectTunnel(const TunnelArg& a) const;
  Ret<std::string> IdleTimeout(const IdleMonitor& a) const;
  Ret<std::string> Download_dir(const DownloadArg& a) const;

  // The table that the debug API registers (type name "Dbgapi").
  zydbg::Api Table() const;

  // One attempt's outcome; status -1: the connection was not ready.
  template <class T>
  struct Step {
    std::optional<T> value;
    zerr::Error err;
    std::int64_t status = 0;
  };
  Step<std::string> getlink(const GetLinkArg& a, std::int64_t& cerr) const;

  std::string Pair;

 private:
  template <class T>
  Ret<T> retry(const std::string& what, const std::function<Step<T>(std::int64_t&)>& step) const;
  // What a method answers after its last attempt.
  template <class T>
  static Ret<T> answer(Step<T> s, std::int64_t cerr);
  // The attribute lookup's attempt once its request is under way.
  static Step<StatTargetLink> attributes(Client& c, const std::string& name,
                                         zerr::Result<std::shared_ptr<birpc::ECall>> call, std::int64_t& cerr);
  std::shared_ptr<Client> ready() const;
  std::weak_ptr<Client> cl_;
  DbgHooks hooks_;
};

// The program's first command-line argument (from /proc/self/cmdline).
std::string ProgramName();

}  // namespace clib
