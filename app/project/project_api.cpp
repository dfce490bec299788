#include "app/project/project_api.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "app/api/api.h"
#include "app/auth/auth.h"
#include "app/project/multipart.h"
#include "app/project/parser.h"
#include "app/project/runner.h"
#include "pkg/idtoken/settings.h"
#include "pkg/util/envstore/envstore.h"
#include "pkg/util/subproc/subproc.h"
#include "pkg/util/zlog/log.h"
#include "pkg/util/zstr/zstr.h"

// Statuses:
//   body that does not decode                   400 (200: projectCloud, projectHub)
//   caller not identified by the token          400 (500: projectHub)
//   empty or refused project name, missing key  400
//   backup or restore in VPN mode               400
//   vars: variables file, cloud-init, vars run  400
//   check, config -ssh, key file failures       500
//   image or hub parse failure                  500
//   orven run failure 400, saving the file 500; projectOutput run failure 400
// A failed phase or action run (init, apply, destroys, backup, restore,
// upload) answers 200 with the run's failure in `error`.

namespace project {
namespace {

using api::respondError;
using api::respondJSON;

// A query key counts as present when its first value is not empty.
std::optional<std::string> queryValue(const httpx::Request& r, std::string_view key) {
  auto v = r.Query(key);
  if (!v || v->empty()) return std::nullopt;
  return v;
}

std::string boolText(bool b) { return b ? "true" : "false"; }

std::string joinWith(const std::optional<std::vector<std::string>>& v, std::string_view sep) {
  std::string out;
  if (!v) return out;
  for (size_t i = 0; i < v->size(); ++i) {
    if (i) out += sep;
    out += (*v)[i];
  }
  return out;
}

// The last path element of a client's file name ("a/b/" -> "b"); "" when
// none is left.
std::string lastElement(std::string_view name) {
  while (!name.empty() && name.back() == '/') name.remove_suffix(1);
  size_t slash = name.rfind('/');
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  return std::string(name);
}

std::string checkFileName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return "file name \"" + std::string(name) + "\" is not allowed";
  if (name.size() > 255) return "file name is longer than 255 bytes";
  for (unsigned char c : zstr::Bytes(name))
    if (c < 0x20 || c == 0x7f) return "file name holds a NUL, line end or control character";
  return "";
}

void plainError(httpx::ResponseWriter& w, const std::string& text, int status) { httpx::Error(w, text, status); }

}  // namespace

CallerFunc TokenCaller(const settings::Infra& s) {
  std::string provider = s.Provider;
  return [provider](const httpx::Request& r, model::User& u) {
    return auth::getUserFromToken(r, u, provider, idtoken::Current());
  };
}

ZylApi::ZylApi(settings::Infra s, CallerFunc caller) : s_(std::move(s)), caller_(std::move(caller)) {
  if (!caller_) caller_ = TokenCaller(s_);
}

zerr::Error ZylApi::callerOf(const httpx::Request& r, model::User& u) const {
  if (auto err = caller_(r, u)) return err;
  std::string bad = CheckUser(u);
  if (!bad.empty()) return zerr::Error::Msg("refused caller: " + bad);
  return {};
}

template <class Body, class NameOf>
bool ZylApi::acceptNamedBody(const httpx::Request& r, model::User& u, Body& body, model::Stdio& st, NameOf nameOf,
                             bool logDecodeError) const {
  if (auto err = callerOf(r, u)) {
    st.Error = err.text();
    return false;
  }
  if (auto err = zjson::Unmarshal(r.body, body)) {
    if (logDecodeError) zlog::Printf("{}", err.text());
    st = model::Stdio{.Error = "Bad request"};  // nothing half-decoded is answered
    return false;
  }
  const std::string& name = nameOf(body);
  if (name.empty()) {
    st.Error = "Project name empty";
    return false;
  }
  if (auto bad = CheckName("project name", name); !bad.empty()) {
    st.Error = bad;
    return false;
  }
  return true;
}

bool ZylApi::acceptProjectQuery(const httpx::Request& r, model::User& u, std::string& project, model::CloudKey& key,
                                model::Stdio& st) const {
  if (auto err = callerOf(r, u)) {
    st.Error = err.text();
    return false;
  }
  auto p = queryValue(r, "project");
  if (!p) {
    st.Error = "Url Param 'project' is missing";
    return false;
  }
  if (auto bad = CheckName("project name", *p); !bad.empty()) {
    st.Error = bad;
    return false;
  }
  if (zjson::Unmarshal(r.body, key)) {
    st.Error = "Bad request";
    return false;
  }
  project = std::move(*p);
  return true;
}

void ZylApi::ProjectCloud(httpx::ResponseWriter& w, httpx::Request& r) {
  model::CloudProvider cp;
  if (zjson::Unmarshal(r.body, cp)) {
    cp.Stdio.Error = "Bad request";
    return respondJSON(w, 200, cp);
  }
  cp.Provider = s_.Provider;
  cp.Vpn = s_.VPN;
  cp.MaxChCap = s_.Max_ch_cap;
  cp.BuildVersion = model::BuildVersion;
  if (!s_.VPN) {
    cp.Image.Container.clear();
    cp.Image.ClientHosts.clear();
    cp.Image.ExcludeMountPaths.clear();
    return respondJSON(w, 200, cp);
  }
  auto run = terraRun(s_, "", model::User{}, model::CloudKey{}, "dummy", "image", {"dummy"});
  if (!run.Error.empty()) {
    // Nothing to parse: the run's own failure is the answer.
    cp.Stdio.Stderr = "Failed to create server image";
    cp.Stdio.Error = run.Error;
    return respondJSON(w, 500, cp);
  }
  if (auto err = parseTerraOutput(s_.VPN, "image", run.Stdout, "", PhaseRecord{.image = &cp.Image})) {
    cp.Stdio.Stderr = "Failed to create server image";
    cp.Stdio.Error = err.text();
    return respondJSON(w, 500, cp);
  }
  respondJSON(w, 200, cp);
}

void ZylApi::ProjectHub(httpx::ResponseWriter& w, httpx::Request& r) {
  model::Hub hub;
  if (zjson::Unmarshal(r.body, hub)) {
    hub.Stderr = "Bad request";
    return respondJSON(w, 200, hub);
  }
  if (!s_.VPN) {
    hub.Server.clear();
    hub.Pair.clear();
    return respondJSON(w, 200, hub);
  }
  model::User u;
  if (auto err = callerOf(r, u)) {
    hub.Stderr = "Failed to create Hub - error in extracting user information. Error: " + err.text() + "\n";
    return respondJSON(w, 500, hub);
  }
  std::string project = hub.CloudUser + "-" + hub.Name;
  if (auto bad = CheckName("project name", project); !bad.empty()) {
    hub.Stderr = "Failed to create Hub - " + bad + "\n";
    return respondJSON(w, 400, hub);
  }
  auto run = terraRun(s_, "", u, model::CloudKey{}, project, "hub",
                      {hub.Action, boolText(hub.GlobalCache), boolText(hub.DisableGlobalCache)});
  zerr::Error err;
  if (!run.Error.empty()) err = zerr::Error::Msg(run.Error + (run.Stderr.empty() ? "" : ": " + run.Stderr));
  else err = parseTerraOutput(s_.VPN, "hub", run.Stdout, "", PhaseRecord{.hub = &hub});
  if (err) {
    hub.Stderr = "Failed to create Hub. Error: " + Redact(err.text()) + "\n" + Redact(run.Stdout);
    return respondJSON(w, 500, hub);
  }
  respondJSON(w, 200, hub);
}

void ZylApi::ProjectInit(httpx::ResponseWriter& w, httpx::Request& r) {
  model::CloudInfra ci;
  model::User u;
  auto& st = ci.Infra.Stdio;
  if (!acceptNamedBody(r, u, ci, st, [](const auto& b) -> const std::string& { return b.Infra.Name; }))
    return respondJSON(w, 400, ci);
  ci.Infra.EmailID = u.Email;
  // Receives the key pair from the outputs; neither answered nor kept.
  model::Project proj;
  proj.Name = ci.Infra.Name;
  proj.UserName = u.Email;
  auto [out, phase] = runTerraPhase(s_, ci.Infra.Region, u, "init", ci.Cloud, ci.Infra.Name, ci.Infra);
  st = phase;
  if (!st.Error.empty()) return respondJSON(w, 200, ci);
  if (auto err = parseTerraOutput(s_.VPN, "init", out.value_or(""), phase.Stderr, PhaseRecord{.infra = &ci.Infra},
                                  &proj)) {
    st.Stderr += "Failed to get output from Terraform";
    st.Error = err.text();
  }
  respondJSON(w, 200, ci);
}

void ZylApi::ProjectVars(httpx::ResponseWriter& w, httpx::Request& r) {
  model::Stdio st;
  model::User u;
  model::CloudInfra ci;
  if (!acceptNamedBody(r, u, ci, st, [](const auto& b) -> const std::string& { return b.Infra.Name; }))
    return respondJSON(w, 400, st);
  ci.Infra.EmailID = u.Email;
  auto [path, fileSt] = jsonDataToFile(IndentJSON(zjson::Marshal(ci.Infra)));
  if (!fileSt.Error.empty()) return respondJSON(w, 400, fileSt);
  TempFile vars(path);  // removed on every way out: it can hold the account's keys
  auto wait = subproc::Run(
      {.argv = {"/bin/bash", "-c", "/usr/bin/cloud-init status --wait 2>/dev/null || /bin/true"}});
  if (wait.error) {
    st.Stderr = "cloud-init status --wait failed";
    st.Error = wait.error.text();
    return respondJSON(w, 400, st);
  }
  st = terraRun(s_, ci.Infra.Region, u, ci.Cloud, ci.Infra.Name, "vars", {Terra().at("vars").ConfigFlag, path});
  vars.Remove();
  if (!st.Error.empty()) return respondJSON(w, 400, st);
  zlog::Printf("{}", Redact(st.Stdout));
  respondJSON(w, 200, st);
}

void ZylApi::ProjectApply(httpx::ResponseWriter& w, httpx::Request& r) {
  model::CloudCompute cc;
  model::User u;
  auto& st = cc.Compute.Stdio;
  if (!acceptNamedBody(
          r, u, cc, st, [](const auto& b) -> const std::string& { return b.Compute.Name; }, true))
    return respondJSON(w, 400, cc);
  const auto& c = cc.Compute;
  // One key file: written, handed to "config", removed on every way out.
  auto keyFile = [&](const zjson::Bytes& key, TempFile& out) -> bool {
    auto f = WriteSecretFile(key.str(), "tfvars");
    if (f.err) {
      st.Error = f.openFailed ? "OS create call failed" : "File write call failed";
      return false;
    }
    out = std::move(f.file);
    return true;
  };
  TempFile pub;
  if (!keyFile(c.SSHPublicKey, pub)) return respondJSON(w, 500, cc);
  auto check = terraRun(s_, c.Region, u, cc.Cloud, c.Name, "check", {});
  st = check;
  if (!check.Error.empty()) {
    st.Stderr = check.Stderr + "init had failed. Please run destroy_all first.";
    return respondJSON(w, 500, cc);
  }
  auto config = [&](TempFile& f, const char* flag) -> bool {
    st = terraRun(s_, c.Region, u, cc.Cloud, c.Name, "config", {flag, f.path()});
    f.Remove();
    if (st.Error.empty()) return true;
    st.Stderr += "config -ssh failed.";
    return false;
  };
  if (!config(pub, "-ssh_public")) return respondJSON(w, 500, cc);
  if (!c.SSHPrivateKey.empty()) {
    TempFile priv;
    if (!keyFile(c.SSHPrivateKey, priv)) return respondJSON(w, 500, cc);
    if (!config(priv, "-ssh_private")) return respondJSON(w, 500, cc);
  }
  auto [out, phase] = runTerraPhase(s_, c.Region, u, "apply", cc.Cloud, c.Name, cc.Compute);
  st = phase;
  // A failed phase keeps its own stdout, stderr and error: there are no
  // outputs to read.
  if (!phase.Error.empty()) return respondJSON(w, 200, cc);
  if (auto err = parseTerraOutput(s_.VPN, "apply", out.value_or(""), phase.Stderr,
                                  PhaseRecord{.compute = &cc.Compute})) {
    st.Stderr += "Failed to get output from Terraform";
    st.Error = err.text();
  }
  respondJSON(w, 200, cc);
}

void ZylApi::ProjectDeleteCluster(httpx::ResponseWriter& w, httpx::Request& r) {
  model::Stdio st;
  model::User u;
  std::string project;
  model::CloudKey key;
  if (!acceptProjectQuery(r, u, project, key, st)) return respondJSON(w, 400, st);
  st = terraRun(s_, "", u, key, project, "destroycluster", {});
  if (!st.Error.empty()) st.Stderr += "Failed to destroy cluster";
  respondJSON(w, 200, st);
}

void ZylApi::ProjectDeleteInfra(httpx::ResponseWriter& w, httpx::Request& r) {
  model::Stdio st;
  model::User u;
  std::string project;
  model::CloudKey key;
  if (!acceptProjectQuery(r, u, project, key, st)) return respondJSON(w, 400, st);
  // A missing value counts as any value other than "true".
  std::string rmcache = r.Query("rmcache").value_or("") == "true" ? "-rmcache" : "-keepcache";
  std::string rmworkdir = r.Query("rmworkdir").value_or("") == "true" ? "-rmworkdir" : "-keepworkdir";
  st = terraRun(s_, "", u, key, project, "destroyinfra", {rmcache, rmworkdir});
  if (!st.Error.empty()) st.Stderr += "Failed to destroy infra";
  zlog::Printf("{}", Redact(st.Stdout));
  respondJSON(w, 200, st);
}

void ZylApi::ProjectBackup(httpx::ResponseWriter& w, httpx::Request& r) {
  model::CloudBackup cb;
  auto& st = cb.Backup.Stdio;
  if (s_.VPN) {
    st.Error = "Backup not supported for datacenter";
    return respondJSON(w, 400, cb);
  }
  model::User u;
  if (!acceptNamedBody(r, u, cb, st, [](const auto& b) -> const std::string& { return b.Backup.Name; }))
    return respondJSON(w, 400, cb);
  const auto& b = cb.Backup;
  const std::string& command = Terra().at("backup").Command;
  for (const auto& args : {std::vector<std::string>{b.KMSKey}, std::vector<std::string>{}}) {
    st = terraRun(s_, "", u, cb.Cloud, b.Name, command, args);
    if (!st.Error.empty()) {
      st.Error = "backup failed: " + st.Error;
      return respondJSON(w, 200, cb);
    }
  }
  auto out = output(s_, u, cb.Cloud, b.Name, Terra().at("backup").OutputCmd);
  std::string errText = st.Stderr;
  if (auto err = parseTerraOutput(s_.VPN, "backup", out.value_or(""), errText, PhaseRecord{.backup = &cb.Backup})) {
    st.Stderr = "Failed to get output from Terraform";
    st.Error = err.text();
  }
  respondJSON(w, 200, cb);
}

void ZylApi::ProjectRestore(httpx::ResponseWriter& w, httpx::Request& r) {
  model::CloudBackup cb;
  auto& st = cb.Backup.Stdio;
  if (s_.VPN) {
    st.Error = "Restore not supported for datacenter";
    return respondJSON(w, 400, cb);
  }
  model::User u;
  if (!acceptNamedBody(r, u, cb, st, [](const auto& b) -> const std::string& { return b.Backup.Name; }))
    return respondJSON(w, 400, cb);
  const auto& b = cb.Backup;
  st = terraRun(s_, "", u, cb.Cloud, b.Name, Terra().at("restore").Command, {b.KMSKey});
  if (!st.Error.empty()) st.Error = "restore failed: " + st.Error;
  respondJSON(w, 200, cb);
}

void ZylApi::ProjectUpload(httpx::ResponseWriter& w, httpx::Request& r) {
  model::CloudUpload cu;
  auto& st = cu.Upload.Stdio;
  model::User u;
  if (!acceptNamedBody(r, u, cu, st, [](const auto& b) -> const std::string& { return b.Upload.Name; }))
    return respondJSON(w, 400, cu);
  const auto& up = cu.Upload;
  std::vector<std::string> args = {joinWith(up.Dirs, ","),      joinWith(up.Filter, "^"),
                                   up.DockerImage,               up.DockerHost,
                                   up.DockerPort,                up.CloudUser,
                                   up.MountPaths,                up.CacheDir,
                                   up.ZylfsServer,               std::to_string(up.CloudUID),
                                   std::to_string(up.CloudGID),  boolText(up.LocalMetaOnly),
                                   up.ZylfsPort,                 up.ZylfsMountPort,
                                   up.CloudGroup};
  st = terraRun(s_, "", u, cu.Cloud, up.Name, Terra().at("upload").Command, args);
  if (!st.Error.empty()) st.Error = "upload failed: " + st.Error;
  respondJSON(w, 200, cu);
}

void ZylApi::ProjectOutput(httpx::ResponseWriter& w, httpx::Request& r) {
  model::User u;
  if (auto err = callerOf(r, u)) return respondError(w, 400, err.text());
  auto project = queryValue(r, "project");
  if (!project) return respondError(w, 400, "Url Param 'project' is missing");
  if (auto bad = CheckName("project name", *project); !bad.empty()) return respondError(w, 400, bad);
  auto selector = queryValue(r, "output");
  if (!selector) return respondError(w, 400, "Url Param 'output' is missing");
  model::CloudKey key;
  if (zjson::Unmarshal(r.body, key)) return respondError(w, 400, "Bad request");
  auto run = terraRun(s_, "", u, key, *project, "output", {*selector});
  if (!run.Error.empty()) return respondError(w, 400, "output failed: " + Redact(run.Stdout) + " " + run.Error);
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.WriteHeader(200);
  (void)w.Write(run.Stdout);
}

namespace {

// The upload directory: made when missing; it must be a real directory of
// the server's account that no one else may enter.
zerr::Error orvenDir(const std::string& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return zerr::Error::Path("mkdir", dir, errno);
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return zerr::Error::Path("open", dir, errno);
  struct stat st {};
  int rc = ::fstat(fd, &st);
  int e = errno;
  ::close(fd);
  if (rc != 0) return zerr::Error::Path("stat", dir, e);
  if (st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) return zerr::Error::Path("open", dir, EPERM);
  return {};
}

}  // namespace

void ZylApi::Orven(httpx::ResponseWriter& w, httpx::Request& r) {
  model::User u;
  if (auto err = callerOf(r, u)) {
    model::CloudCompute empty;
    empty.Compute.Stdio.Error = err.text();
    return respondJSON(w, 400, empty);
  }
  // The form, parsed once; its failure is told after the metadata checks.
  zerr::Error formErr;
  std::vector<FormPart> parts;
  auto boundary = FormBoundary(r.header.Get("Content-Type"));
  if (!boundary) formErr = boundary.error();
  else if (auto p = ParseMultipart(r.body, *boundary)) parts = std::move(*p);
  else formErr = p.error();
  std::string metadata;
  bool found = false;
  for (const auto& p : parts)
    if (!p.filename && p.name == "metadata") {
      metadata = std::string(p.data);
      found = true;
      break;
    }
  if (!found) metadata = r.Query("metadata").value_or("");

  model::CloudCompute cc;
  if (zjson::Unmarshal(metadata, cc)) {
    if (metadata.empty()) zlog::Print("empty value");
    return respondJSON(w, 400, model::Stdio{.Error = "Bad request" + Redact(metadata) + "end"});
  }
  const auto& c = cc.Compute;
  if (c.Name.empty()) return respondJSON(w, 400, model::Stdio{.Error = "Project name empty"});
  if (auto bad = CheckName("project name", c.Name); !bad.empty())
    return respondJSON(w, 400, model::Stdio{.Error = bad});
  if (formErr) return respondJSON(w, 400, model::Stdio{.Error = "Error parsing form:" + formErr.text()});
  const FormPart* file = nullptr;
  for (const auto& p : parts)
    if (p.filename && p.name == "file") {
      file = &p;
      break;
    }
  if (!file) return respondJSON(w, 400, model::Stdio{.Error = "Error retrieving file: http: no such file"});

  std::string base = lastElement(*file->filename);
  if (auto bad = checkFileName(base); !bad.empty()) {
    return respondJSON(w, 400, model::Stdio{.Error = "Error saving file: " + bad});
  }
  std::string dir = kOrvenDir;
  if (auto err = orvenDir(dir)) return plainError(w, "Error saving file: " + err.text(), 500);
  std::string path = dir + base;
  // A new file beside the final name, renamed over it once written.
  std::string tmp = dir + "." + base + ".XXXXXX";
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return plainError(w, "Error saving file: " + zerr::Error::Path("open", path, errno).text(), 500);
  TempFile partial(tmp);
  std::string_view data = file->data;
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int e = n < 0 ? errno : EIO;
      ::close(fd);
      return plainError(w, "Error writing file: " + zerr::Error::Path("write", path, e).text(), 500);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  if (::close(fd) != 0)
    return plainError(w, "Error writing file: " + zerr::Error::Path("close", path, errno).text(), 500);
  if (::rename(tmp.c_str(), path.c_str()) != 0)
    return plainError(w, "Error saving file: " + zerr::Error::Path("rename", path, errno).text(), 500);
  (void)partial.Release();  // the saved log stays for the warmer

  std::vector<std::string> argv = {ScriptPath(s_), s_.Provider, "orven",     u.UserID, c.Name,
                                   "-logfile",     path,        "-cachesize", r.Query("cachesize").value_or("")};
  auto run = RunScript(s_, std::move(argv), MergeEnv(envstore::Environ(), {"ZYLVANTA_SITE=" + s_.Siteid}));
  if (!run.Error.empty()) {
    cc.Compute.Stdio.Error = run.Stderr.empty() ? run.Error : run.Stderr;
    return respondJSON(w, 400, cc);
  }
  w.WriteHeader(200);
}

void InitProjectConfigRoutes(httpx::Router& project, settings::Infra s, CallerFunc caller) {
  auto a = std::make_shared<ZylApi>(std::move(s), std::move(caller));
  using M = void (ZylApi::*)(httpx::ResponseWriter&, httpx::Request&);
  auto h = [a](M m) -> httpx::Handler { return [a, m](httpx::ResponseWriter& w, httpx::Request& r) { ((*a).*m)(w, r); }; };
  struct Route {
    const char* path;
    const char* method;
    M m;
  } routes[] = {
      {"/projectCloud", "GET", &ZylApi::ProjectCloud},
      {"/projectHub", "POST", &ZylApi::ProjectHub},
      {"/projectInit", "POST", &ZylApi::ProjectInit},
      {"/orvenq", "POST", &ZylApi::Orven},
      {"/projectVars", "POST", &ZylApi::ProjectVars},
      {"/projectApply", "POST", &ZylApi::ProjectApply},
      {"/projectDeleteCluster", "POST", &ZylApi::ProjectDeleteCluster},
      {"/projectDeleteInfra", "POST", &ZylApi::ProjectDeleteInfra},
      {"/projectBackup", "POST", &ZylApi::ProjectBackup},
      {"/projectRestore", "POST", &ZylApi::ProjectRestore},
      {"/projectUpload", "POST", &ZylApi::ProjectUpload},
      {"/projectOutput", "GET", &ZylApi::ProjectOutput},
  };
  for (const auto& rt : routes) project.Path(rt.path).Methods({rt.method}).Handler(h(rt.m));
}

}  // namespace project
