#include "app/project/runner.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "pkg/util/envstore/envstore.h"
#include "pkg/util/subproc/subproc.h"
#include "pkg/util/zlog/log.h"
#include "pkg/util/zstr/zstr.h"

namespace project {
namespace {

constexpr const char* kTmp = "/tmp/";

bool hasControl(std::string_view v) {
  for (unsigned char c : zstr::Bytes(v))
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

std::string nameOf(std::string_view entry) {
  size_t eq = entry.find('=');
  // A name may begin with '=' (as on some systems); the first '=' after
  // the first byte ends it.
  if (eq == 0) eq = entry.find('=', 1);
  return std::string(entry.substr(0, eq == std::string_view::npos ? entry.size() : eq));
}

// The argument list as the log shows it. Arguments can carry request
// values (upload settings, a hub action, a selector), so control
// characters are written as escapes: a line end in one never starts a line
// of its own in the log.
std::string joinArgs(const std::vector<std::string>& argv) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out = "[";
  for (size_t i = 0; i < argv.size(); ++i) {
    if (i) out += ' ';
    for (unsigned char c : zstr::Bytes(argv[i])) {
      if (c == '\n') out += "\\n";
      else if (c == '\r') out += "\\r";
      else if (c == '\t') out += "\\t";
      else if (c < 0x20 || c == 0x7f) {
        out += "\\x";
        out += hex[c >> 4];
        out += hex[c & 15];
      } else {
        out += static_cast<char>(c);
      }
    }
  }
  return out + "]";
}

}  // namespace

const std::map<std::string, terraData>& Terra() {
  static const std::map<std::string, terraData> table = {
      {"restore", {"", "restore", "", {}}},
      {"upload", {"", "upload", "", {}}},
      {"vars", {"-vars", "", "", {}}},
      {"init",
       {"-user",
        "init",
        "INFRA",
        {"server", "qserver", "zylfs_server", "zylfs_port", "zylfs_mountport", "tunnel_server", "vpc_id",
         "public_subnet_cidr", "private_subnet_cidr", "max_ch_cap", "customer_id", "customer", "vm_user", "cache_dir",
         "region", "job_id", "job_error", "remote_repo_path", "terraformroot", "client_hosts", "nameserver",
         "docker_wrapper", "registry_server", "server_image", "container", "cloud_ssh_port", "nfs_model",
         "hybrid_mount_paths", "hybrid_mount_paths_exclude", "hybrid_option", "pair", "global_cache_server",
         "global_cache_pair", "zyld_nfs_setup", "zylvanta_site", "workdir", "container_path_remap"}}},
      {"apply",
       {"-override",
        "apply",
        "ALL",
        {"job_manager", "slurm_master_public_ip", "slurm_worker_public_ip", "slurm_master_private_ip",
         "slurm_worker_private_ip", "slurm_master_public_dns", "slurm_worker_public_dns", "slurm_master_private_dns",
         "slurm_worker_private_dns", "docker_image", "docker_host", "docker_port", "disable_docker_privileged",
         "local_mount_paths"}}},
      {"backup", {"", "backup", "BACKUP", {"kms_key"}}},
      {"image",
       {"",
        "image",
        "IMAGE",
        {"container", "registry_server", "server_image", "exclude_mount_paths", "client_hosts", "boostmode",
         "runtime_container", "zyld_nfs_setup"}}},
      {"hub", {"", "", "HUB", {"hub", "pair", "global_cache_pair", "global_cache_server", "hubstdout", "hubstderr"}}},
  };
  return table;
}

std::string randToken(int n) {
  std::string raw(static_cast<size_t>(n), '\0');
  size_t got = 0;
  while (got < raw.size()) {
    ssize_t r = ::getrandom(raw.data() + got, raw.size() - got, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      // The kernel's random source is always there on the systems we run
      // on; without it no safe name can be made.
      std::perror("getrandom");
      std::abort();
    }
    got += static_cast<size_t>(r);
  }
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(raw.size() * 2);
  for (unsigned char c : zstr::Bytes(raw)) {
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

std::string IndentJSON(std::string_view in) {
  std::string out;
  out.reserve(in.size() * 2);
  int depth = 0;
  bool inStr = false;
  auto newline = [&] {
    out += '\n';
    out.append(static_cast<size_t>(depth), ' ');
  };
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (inStr) {
      out += c;
      if (c == '\\' && i + 1 < in.size()) out += in[++i];
      else if (c == '"') inStr = false;
      continue;
    }
    switch (c) {
      case '"':
        inStr = true;
        out += c;
        break;
      case '{':
      case '[':
        out += c;
        if (i + 1 < in.size() && (in[i + 1] == '}' || in[i + 1] == ']')) {
          out += in[++i];
          break;
        }
        ++depth;
        newline();
        break;
      case '}':
      case ']':
        --depth;
        newline();
        out += c;
        break;
      case ',':
        out += c;
        newline();
        break;
      case ':':
        out += ": ";
        break;
      default:
        out += c;
    }
  }
  return out;
}

TempFile& TempFile::operator=(TempFile&& o) noexcept {
  if (this != &o) {
    Remove();
    path_ = std::exchange(o.path_, {});
  }
  return *this;
}

void TempFile::Remove() {
  if (path_.empty()) return;
  ::unlink(path_.c_str());
  path_.clear();
}

SecretFileResult WriteSecretFile(std::string_view content, std::string_view suffix) {
  SecretFileResult res;
  std::string path = kTmp + randToken(12) + std::string(suffix);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    res.err = zerr::Error::Path("open", path, errno);
    res.openFailed = true;
    return res;
  }
  res.file = TempFile(path);
  size_t done = 0;
  while (done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      res.err = zerr::Error::Path("write", path, n < 0 ? errno : EIO);
      ::close(fd);
      res.file.Remove();
      return res;
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) {
    res.err = zerr::Error::Path("close", path, errno);
    res.file.Remove();
  }
  return res;
}

std::pair<std::string, model::Stdio> jsonDataToFile(std::string_view bytes) {
  auto r = WriteSecretFile(bytes, "tfvars.json");
  model::Stdio st;
  if (r.err) {
    st.Stderr = r.openFailed ? "OS OpenFile call failed" : "File write call failed";
    st.Error = r.err.text();
    return {"", st};
  }
  // The caller owns the file from here on.
  return {r.file.Release(), st};
}

std::array<std::string, 5> getCustomerKeyString(const settings::Infra& s, const model::CloudKey& account) {
  std::array<std::string, 5> out;
  const std::string& p = account.CloudProvider.Provider;
  auto set = [&](const std::string& id, const std::string& key, std::optional<std::string> sub,
                 std::optional<std::string> tenant) {
    out[0] = "TF_VAR_cloud_id=" + id;
    out[1] = "TF_VAR_cloud_key=" + key;
    if (sub) out[3] = "TF_VAR_subscription_id=" + *sub;
    if (tenant) out[4] = "TF_VAR_tenant_id=" + *tenant;
  };
  if (p == "aws" || p == "google") {
    set(account.ID, account.Key, std::nullopt, std::nullopt);
  } else if (p == "azure") {
    set(account.ID, account.Key, account.SubscriptionID, account.TenantID);
  } else if (p == "zylvanta") {
    if (s.Provider == "aws") {
      set(envstore::Get("AWS_ACCESS_KEY_ID"), envstore::Get("AWS_SECRET_ACCESS_KEY"), std::nullopt, std::nullopt);
    } else if (s.Provider == "azure") {
      set(envstore::Get("ARM_CLIENT_ID"), envstore::Get("ARM_CLIENT_SECRET"), envstore::Get("ARM_SUBSCRIPTION_ID"),
          envstore::Get("ARM_TENANT_ID"));
    } else if (s.Provider == "google") {
      set(envstore::Get("TF_VAR_project"), s.GCredential, std::nullopt, std::nullopt);
    }
  } else {
    zlog::Print("Unsupported Provider");
  }
  out[2] = account.UserKey ? "TF_VAR_userkey=true" : "TF_VAR_userkey=false";
  return out;
}

std::string SanitizeEmail(std::string_view email) {
  std::string out;
  for (char c : email) {
    if (out.size() == 6) break;
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ') out += c;
  }
  return out;
}

std::vector<std::string> MergeEnv(const std::vector<std::string>& base, const std::vector<std::string>& extra) {
  std::vector<std::string> all;
  all.reserve(base.size() + extra.size());
  for (const auto& e : base) all.push_back(e);
  for (const auto& e : extra) all.push_back(e);
  // The last entry of a name wins, at its own place.
  std::vector<std::string> out;
  std::vector<std::string> seen;
  for (size_t i = all.size(); i-- > 0;) {
    if (all[i].empty()) continue;
    std::string name = nameOf(all[i]);
    bool dup = false;
    for (const auto& s : seen)
      if (s == name) {
        dup = true;
        break;
      }
    if (dup) continue;
    seen.push_back(name);
    out.push_back(all[i]);
  }
  return std::vector<std::string>(out.rbegin(), out.rend());
}

std::vector<std::string> ScriptEnv(const settings::Infra& s, const std::vector<std::string>& base,
                                   std::string_view region, const model::User& user, const model::CloudKey& account) {
  auto keys = getCustomerKeyString(s, account);
  // Order: cloud id, cloud key, user-key flag, subscription id, tenant id.
  std::vector<std::string> extra = {keys[0], keys[1], keys[2], keys[3], keys[4]};
  extra.push_back("ZYLVANTA_SITE=" + s.Siteid);
  extra.push_back("TF_VAR_terraformroot=" + s.Root);
  extra.push_back("TF_VAR_terraformregion=" + std::string(region));
  extra.push_back("TF_VAR_cloudkeyprovider=" + account.CloudProvider.Provider);
  extra.push_back("TF_VAR_zylvanta_block_outbound=" + std::to_string(s.Zylvanta_block_outbound));
  std::string email = user.Email.empty() ? "noname" : user.Email;
  std::string sanitized = user.Email.empty() ? "noname" : SanitizeEmail(user.Email);
  extra.push_back("TF_VAR_zyllist={user_email=\"" + email + "\",user_email_sanitized=\"" + sanitized +
                  "\",ZYLVANTA_SITE=\"" + s.Siteid + "\"}");
  return MergeEnv(base, extra);
}

std::string ScriptPath(const settings::Infra& s) {
  std::string root = s.Root;
  if (root.empty()) return "terraform_infra.sh";
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  return root == "/" ? "/terraform_infra.sh" : root + "/terraform_infra.sh";
}

namespace {
std::string checkText(std::string_view what, std::string_view v, size_t max) {
  std::string w(what);
  if (v.size() > max) return w + " is longer than " + std::to_string(max) + " bytes";
  if (v.find('\0') != std::string_view::npos) return w + " holds a NUL byte";
  if (hasControl(v)) return w + " holds a line end or control character";
  if (v.find('/') != std::string_view::npos) return w + " holds \"/\"";
  if (v.find("..") != std::string_view::npos) return w + " holds \"..\"";
  if (!v.empty() && v.front() == '-') return w + " begins with \"-\"";
  // "." names the directory that holds the script's per-name folders.
  if (v == ".") return w + " is \".\"";
  return "";
}
}  // namespace

std::string CheckName(std::string_view what, std::string_view v) {
  if (v.empty()) return std::string(what) + " is empty";
  return checkText(what, v, 128);
}

std::string CheckUserId(std::string_view v) { return checkText("user id", v, 256); }

std::string CheckEmail(std::string_view v) {
  if (v.size() > 256) return "e-mail address is longer than 256 bytes";
  if (v.find('\0') != std::string_view::npos) return "e-mail address holds a NUL byte";
  if (hasControl(v)) return "e-mail address holds a line end or control character";
  if (v.find('"') != std::string_view::npos) return "e-mail address holds '\"'";
  if (v.find('\\') != std::string_view::npos) return "e-mail address holds '\\'";
  if (v.find("${") != std::string_view::npos || v.find("%{") != std::string_view::npos)
    return "e-mail address holds a template sequence";
  return "";
}

std::string CheckUser(const model::User& u) {
  std::string e = CheckUserId(u.UserID);
  if (e.empty()) e = CheckEmail(u.Email);
  return e;
}

model::Stdio RunScript(const settings::Infra& s, std::vector<std::string> argv, std::vector<std::string> env) {
  model::Stdio st;
  for (const auto* list : {&argv, &env})
    for (const auto& a : *list)
      if (a.find('\0') != std::string::npos) {
        st.Error = "refused to run " + ScriptPath(s) + ": an argument or environment entry holds a NUL byte";
        zlog::Printf("{}\n", st.Error);
        return st;
      }
  zlog::Printf("Executing... {}\n", joinArgs(argv));
  auto o = subproc::Run({.argv = std::move(argv), .env = std::move(env)});
  zlog::Print("done\n");
  st.Stdout = std::move(o.out);
  st.Stderr = std::move(o.err);
  if (o.error) {
    st.Error = o.error.text();
    zlog::Printf("stdout: {} stderr: {}  Error: {} \n", Redact(st.Stdout), Redact(st.Stderr), st.Error);
  }
  return st;
}

model::Stdio terraRun(const settings::Infra& s, std::string_view region, const model::User& user,
                      const model::CloudKey& account, std::string_view project, std::string_view sub,
                      const std::vector<std::string>& args) {
  std::vector<std::string> argv = {ScriptPath(s), s.Provider, std::string(sub), user.UserID, std::string(project)};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunScript(s, std::move(argv), ScriptEnv(s, envstore::Environ(), region, user, account));
}

std::optional<std::string> output(const settings::Infra& s, const model::User& user, const model::CloudKey& account,
                                  std::string_view project, std::string_view selector) {
  if (selector.empty()) return std::nullopt;
  auto st = terraRun(s, "", user, account, project, "output", {std::string(selector)});
  if (!st.Error.empty()) return std::nullopt;
  return std::move(st.Stdout);
}

std::pair<std::optional<std::string>, model::Stdio> RunPhaseJSON(const settings::Infra& s, std::string_view region,
                                                                  const model::User& user, std::string_view phase,
                                                                  const model::CloudKey& account,
                                                                  std::string_view project, std::string_view json) {
  const auto& table = Terra();
  auto it = table.find(std::string(phase));
  if (it == table.end()) return {std::nullopt, model::Stdio{.Error = "unknown phase " + std::string(phase)}};
  const terraData& row = it->second;
  auto [path, st] = jsonDataToFile(IndentJSON(json));
  if (!st.Error.empty()) return {std::nullopt, st};
  // The file can hold the record's keys: it goes on every way out.
  TempFile vars(path);
  auto cfg = terraRun(s, region, user, account, project, "config", {row.ConfigFlag, path});
  vars.Remove();
  if (!cfg.Error.empty()) return {std::nullopt, cfg};
  auto run = terraRun(s, region, user, account, project, row.Command, {});
  if (!run.Error.empty()) return {std::nullopt, run};
  return {output(s, user, account, project, row.OutputCmd), run};
}

}  // namespace project
