// The directory download (Download_dir): one entry of the cloud-side cache
// to the on-prem tree. A file goes through Get_file, a link is made again
// locally, a directory is handed to the tree copier zylsnap, which reads the
// cache back through this client's debug API.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "pkg/clib/client.h"
#include "pkg/clib/dbgapi.h"
#include "pkg/util/envstore/envstore.h"
#include "pkg/util/zfile/zfile.h"
#include "pkg/util/subproc/subproc.h"
#include "pkg/util/zpath/zpath.h"
#include "pkg/util/zlog/log.h"
#include "pkg/util/zsecret/zsecret.h"
#include "pkg/util/zstr/zstr.h"

namespace clib {

namespace {

// The last element ("." for an empty path, "/" for the root).
std::string basePath(std::string p) {
  if (p.empty()) return ".";
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  if (p == "/") return "/";
  auto s = p.rfind('/');
  return s == std::string::npos ? p : p.substr(s + 1);
}

// An unsigned decimal number other than 0 (any length).
bool debugOn(const std::string& s) {
  if (s.empty()) return false;
  bool nonzero = false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    nonzero |= c != '0';
  }
  return nonzero;
}

}  // namespace

Ret<std::string> Dbgapi::Download_dir(const DownloadArg& a) const {
  bool debug = debugOn(a.Debug);
  if (!zsecret::Equal(a.Pair, Pair)) return {"Auth Pair Failed", zerr::Error::Msg("Failed: Auth Pair not matching")};
  std::string root = zpath::Join({a.CacheDir, a.Customer + "-" + a.Name, "cache_dir"});
  std::string data = zpath::Join({root, "data", a.Src});
  std::string defaultDst = zpath::Join({a.Remote_repo_path, a.Src});

  auto attr = Get_attributes({a.Pair, data});
  if (attr.err) {
    zlog::Printf("Error accessing file {}, error: {}\n", data, attr.err.text());
    return {"Error accessing file " + data,
            zerr::Error::Msg("Error accessing file " + data + " : " + attr.err.text())};
  }
  const zylrpc::FileInfo& fi = attr.value->Stat;

  auto listing = [&](const std::string& metaDir, std::vector<zylrpc::ZylMetaInfo>& out) -> std::optional<Ret<std::string>> {
    auto md = Get_metadir({a.Pair, root, metaDir});
    if (md.err) {
      zlog::Printf("Error accessing directory {}, error: {}\n", metaDir, md.err.text());
      return Ret<std::string>{"Error accessing directory " + metaDir + md.err.text(),
                              zerr::Error::Msg("Error accessing directory " + metaDir + " : " + md.err.text())};
    }
    if (md.value) out = std::move(*md.value);
    return std::nullopt;
  };

  if (fi.Mode & zylrpc::mode::Symlink) {
    std::string metaDir = zpath::Join({root, "meta", a.Src});
    std::vector<zylrpc::ZylMetaInfo> list;
    if (auto r = listing(metaDir, list)) return std::move(*r);
    if (list.empty()) {
      zlog::Printf("Error accessing directory {}\n", metaDir);
      return {"Error accessing directory " + metaDir, {}};
    }
    zlog::Printf("Downloading link {}\n", data);
    std::int64_t cerr = 0;
    auto link = getlink({a.Pair, data}, cerr);
    if (link.err || !link.value || link.value->empty()) return {std::move(link.value), std::move(link.err)};
    const std::string& target = *link.value;
    std::string dst = a.Dst.empty() ? defaultDst : a.Dst;
    if (::symlink(target.c_str(), dst.c_str()) != 0) {
      auto err = zerr::Error::Msg("symlink " + target + " " + dst + ": " + std::strerror(errno));
      zlog::Printf("Error creating link {} to {}: {}\n", dst, target, err.text());
      return {target, err};
    }
    struct timespec ts[2];
    ts[0].tv_sec = 0;
    ts[0].tv_nsec = UTIME_NOW;
    ts[1].tv_sec = fi.ModTime.sec;
    ts[1].tv_nsec = fi.ModTime.nsec;
    if (::utimensat(AT_FDCWD, dst.c_str(), ts, AT_SYMLINK_NOFOLLOW) != 0) {
      auto err = zerr::Error::Path("lchtimes", dst, errno);
      zlog::Printf("Error in time modification {}: {}\n", dst, err.text());
      return {target, err};
    }
    zlog::Printf("Link {} downloaded to {}\n", data, dst);
    return {"Sync finished successfully", {}};
  }

  if (fi.IsDir) {
    std::string target = a.Dst.empty() ? defaultDst : zpath::Dir(a.Dst);
    zlog::Printf("Downloading directory {} to {}\n", a.Src, target);
    // The copier is the one installed beside the running program itself
    // (whatever link or relative name started it), never one found through
    // the working directory.
    char buf[4096];
    ssize_t n = ::readlink(hooks_.exe.c_str(), buf, sizeof buf - 1);
    if (n <= 0 || buf[0] != '/') {
      zlog::Printf("failed to read link {}: {} \n", hooks_.exe, n < 0 ? zerr::Error::Sys(errno).text() : "not absolute");
      return {std::nullopt, zerr::Error::Msg("failed to find exec zylc")};
    }
    std::string base = zpath::Dir(std::string(buf, static_cast<size_t>(n)));
    std::vector<std::string> args;
    if (!a.Filter.empty())
      for (auto& piece : zstr::SplitAll(a.Filter, '^')) args.push_back(std::move(piece));
    for (const std::string& s : {std::string("-r"), std::string("1"), std::string("-f"), std::string("log"),
                                 std::string("-w"), std::string("16"), std::string("--url"), a.Url,
                                 std::string("--port"), a.Port, std::string("--pair"), a.Pair})
      args.push_back(s);
    args.push_back(debug ? "-d" : "-q");
    args.push_back("download:" + root + ":" + a.Src);
    args.push_back("download:" + target + ":" + a.Src);
    std::string prog = base + "/zylsnap";
    if (debug) {
      std::string line = prog;
      for (const auto& s : args) line += " " + s;
      zlog::Printf("Running {}\n", line);
    }
    subproc::Options o;
    o.argv.push_back(prog);
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    // Get_file here never writes a destination in place (it fills a
    // temporary and renames it), so the copier may hand it each file's own
    // name instead of a temporary of its own.
    o.env = envstore::Environ();
    o.env->push_back("ZYLVANTA_SNAP_CLIENT_REPLACES=1");
    auto p = subproc::Process::Start(o);
    if (!p) return {std::nullopt, zerr::Error::Msg("cmd.Start() failed:" + p.error().text() + "\n")};
    std::string out, err;
    auto copyErr = p->Drain(
        [&](std::string_view s) {
          std::fwrite(s.data(), 1, s.size(), stdout);
          std::fflush(stdout);
          out.append(s);
        },
        [&](std::string_view s) {
          std::fwrite(s.data(), 1, s.size(), stderr);
          err.append(s);
        });
    auto st = p->Wait();
    if (!st.ok()) {
      // The copier failed (its source could not be listed, or nothing of
      // what it listed was stored): the caller is told so, with its output.
      std::string text = "cmd.Run() failed: " + out + err;
      zlog::Printf("Downloading directory {} failed\n", a.Src);
      return {text, zerr::Error::Msg(text + "\n")};
    }
    if (copyErr) return {out + err, zerr::Error::Msg("failed to capture stdout or stderr\n")};
    return {out + err, {}};
  }

  std::string metaDir = zpath::Join({root, "meta", zpath::Dir(a.Src)});
  std::vector<zylrpc::ZylMetaInfo> list;
  if (auto r = listing(metaDir, list)) return std::move(*r);
  std::string want = basePath(a.Src) + ".stat";
  const zylrpc::ZylMetaInfo* rec = nullptr;
  for (const auto& m : list)
    if (m.Name == want) {
      rec = &m;
      break;
    }
  if (!rec) {
    zlog::Printf("Sync finished successfully: {} is not in the cache listing\n", a.Src);
    return {"Sync finished successfully", {}};
  }
  if (rec->Zyl.CurrentLocation == 4) {
    zlog::Printf("file was not uploaded/precached\n");
    return {"file was not uploaded/precached", zerr::Error::Msg("file was not uploaded/precached")};
  }
  std::string dst = a.Dst.empty() ? defaultDst : a.Dst;
  if (hooks_.listMode && !a.Filter.empty()) {
    auto pieces = zstr::SplitAll(a.Filter, '^');
    for (size_t i = 0; i < pieces.size(); ++i) {
      if (pieces[i] != "--list") continue;
      if (i + 1 >= pieces.size()) {
        // A dry run must not turn into a download for want of a file name.
        std::string text = "Error: no list file named after --list";
        zlog::Printf("{}\n", text);
        return {text, zerr::Error::Msg(text)};
      }
      const std::string& lf = pieces[i + 1];
      int fd = ::open(lf.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_SYNC | O_CLOEXEC, 0644);
      if (fd < 0) {
        std::string text = "Error: failed to open file " + lf + ": " + zerr::Error::Path("open", lf, errno).text();
        zlog::Printf("{}\n", text);
        return {text, zerr::Error::Msg(text)};
      }
      std::string line = dst + "\n";
      ssize_t w = ::write(fd, line.data(), line.size());
      if (w != static_cast<ssize_t>(line.size())) {
        std::string why = w < 0 ? zerr::Error::Path("write", lf, errno).text() : "short write";
        ::close(fd);
        std::string text = "Error: failed to write file " + lf + ": " + why;
        zlog::Printf("{}\n", text);
        return {text, zerr::Error::Msg(text)};
      }
      ::close(fd);
      return {"List finished successfully", {}};
    }
  }
  zlog::Printf("Downloading file {} to {}\n", data, dst);
  auto r = Get_file({a.Pair, data, dst});
  if (r.err) return r;
  // Downloaded means on disk, also for a file that replaced nothing.
  zfile::Fd f(::open(dst.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!f.ok() || ::fsync(f.get()) != 0) {
    std::string text = "Failed: " + zerr::Error::Path("fsync", dst, errno).text();
    zlog::Printf("Downloading file {} to {}: {}\n", data, dst, text);
    return {std::nullopt, zerr::Error::Msg(text)};
  }
  zlog::Printf("File {} downloaded to {}\n", data, dst);
  return r;
}

}  // namespace clib
