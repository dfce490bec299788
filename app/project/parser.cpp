#include "app/project/parser.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <sstream>

#include <nlohmann/json.hpp>

#include "app/project/runner.h"
#include "pkg/util/zlog/log.h"

namespace project {
namespace {

using json = nlohmann::json;

enum class Type { Text, Int, Bool, List };

struct Ctx {
  bool vpn;
  std::string_view phase;
  const PhaseRecord& rec;
};

using Cond = bool (*)(const Ctx&);
using Slot = void* (*)(const Ctx&);

struct Rule {
  std::string_view key;
  std::string_view out;
  Type type;
  Cond cond;
  Slot slot;
};

bool always(const Ctx&) { return true; }
bool vpn(const Ctx& c) { return c.vpn; }
bool notVpn(const Ctx& c) { return !c.vpn; }
bool vpnImageOrInit(const Ctx& c) { return c.vpn && (c.phase == "image" || c.phase == "init"); }
bool vpnImage(const Ctx& c) { return c.vpn && c.phase == "image"; }
bool vpnHubOrInit(const Ctx& c) { return c.vpn && (c.phase == "hub" || c.phase == "init"); }
std::string_view jm(const Ctx& c) { return c.rec.compute ? std::string_view(c.rec.compute->JobManager) : ""; }
bool jmMaster(const Ctx& c) {
  auto m = jm(c);
  return m == "slurm" || m == "elastic_slurm" || m == "pcluster" || m == "ssh";
}
bool jmNodes(const Ctx& c) {
  auto m = jm(c);
  return m == "slurm" || m == "elastic_slurm" || m == "ssh";
}
bool jmWorkerPrivate(const Ctx& c) { return jmNodes(c) || jm(c).empty(); }
bool jmDocker(const Ctx& c) { return jm(c) == "docker"; }

#define INFRA(m) [](const Ctx& c) -> void* { return c.rec.infra ? &c.rec.infra->m : nullptr; }
#define COMPUTE(m) [](const Ctx& c) -> void* { return c.rec.compute ? &c.rec.compute->m : nullptr; }
#define NODES(m) [](const Ctx& c) -> void* { return c.rec.compute ? &c.rec.compute->Nodes.m : nullptr; }
// Image phase: the Image's member; other phases: the Infra's.
#define IMAGE_OR_INFRA(m)                                                        \
  [](const Ctx& c) -> void* {                                                    \
    if (c.phase == "image") return c.rec.image ? &c.rec.image->m : nullptr;      \
    return c.rec.infra ? &c.rec.infra->m : nullptr;                              \
  }
#define HUB_OR_INFRA(hm, im)                                                     \
  [](const Ctx& c) -> void* {                                                    \
    if (c.phase == "hub") return c.rec.hub ? &c.rec.hub->hm : nullptr;          \
    return c.rec.infra ? &c.rec.infra->im : nullptr;                             \
  }

const std::vector<Rule>& rules() {
  static const std::vector<Rule> r = {
      {"server", "server", Type::Text, always, INFRA(Server)},
      {"qserver", "qserver", Type::Text, always, INFRA(QServer)},
      {"zylfs_server", "zylfs_server", Type::Text, always, INFRA(ZylfsServer)},
      {"zylfs_port", "zylfs_port", Type::Text, vpn, INFRA(ZylfsPort)},
      {"zylfs_mountport", "zylfs_mountport", Type::Text, vpn, INFRA(ZylfsMountPort)},
      {"tunnel_server", "tunnel_server", Type::Text, always, INFRA(TunnelServer)},
      {"vpc_id", "vpc_id", Type::Text, notVpn, INFRA(VPCID)},
      {"public_subnet_cidr", "public_subnet_cidr", Type::Text, notVpn, INFRA(PublicSubnetCIDR)},
      {"private_subnet_cidr", "private_subnet_cidr", Type::Text, notVpn, INFRA(PrivateSubnetCIDR)},
      {"max_ch_cap", "max_ch_cap", Type::Int, always, INFRA(MaxChCap)},
      {"customer_id", "customer_id", Type::Text, always, INFRA(CustomerID)},
      {"customer", "customer", Type::Text, always, INFRA(Customer)},
      {"vm_user", "vm_user", Type::Text, always, INFRA(VMUser)},
      {"cache_dir", "cache_dir", Type::Text, always, INFRA(CacheDir)},
      {"region", "region", Type::Text, always, INFRA(Region)},
      {"job_id", "job_id", Type::Text, vpn, INFRA(JobID)},
      {"job_error", "job_error", Type::Text, vpn, INFRA(JobError)},
      {"remote_repo_path", "remote_repo_path", Type::Text, always, INFRA(RemoteRepoPath)},
      {"terraformroot", "terraformroot", Type::Text, vpn, INFRA(TerraformRoot)},
      {"nameserver", "nameserver", Type::Text, vpn, INFRA(Nameserver)},
      {"docker_wrapper", "docker_wrapper", Type::Text, vpn, INFRA(DockerWrapper)},
      {"cloud_ssh_port", "cloud_ssh_port", Type::Text, always, INFRA(CloudSSHPort)},
      {"nfs_model", "nfs_model", Type::Text, vpn, INFRA(NFSModel)},
      {"hybrid_mount_paths", "hybrid_mount_paths", Type::Text, always, INFRA(HybridMountPaths)},
      {"hybrid_mount_paths_exclude", "hybrid_mount_paths_exclude", Type::Text, always, INFRA(HybridMountPathsExclude)},
      {"hybrid_option", "hybrid_option", Type::Text, always, INFRA(HybridOption)},
      {"zylvanta_site", "zylvanta_site", Type::Text, vpn, INFRA(ZylvantaSite)},
      {"workdir", "workdir", Type::Text, vpn, INFRA(Workdir)},
      {"container_path_remap", "container_path_remap", Type::Text, vpn, INFRA(ContainerPathRemap)},
      {"container", "container", Type::Text, vpn, IMAGE_OR_INFRA(Container)},
      {"registry_server", "registry_server", Type::Text, vpn, IMAGE_OR_INFRA(RegistryServer)},
      {"server_image", "server_image", Type::Text, vpn, IMAGE_OR_INFRA(ServerImage)},
      {"client_hosts", "client_hosts", Type::Text, vpn, IMAGE_OR_INFRA(ClientHosts)},
      {"zyld_nfs_setup", "zyld_nfs_setup", Type::Bool, vpnImageOrInit, IMAGE_OR_INFRA(ZyldNFSSetup)},
      {"boostmode", "boostmode", Type::Bool, vpnImage,
       [](const Ctx& c) -> void* { return c.rec.image ? &c.rec.image->BoostMode : nullptr; }},
      {"runtime_container", "runtime_container", Type::Text, vpnImage,
       [](const Ctx& c) -> void* { return c.rec.image ? &c.rec.image->RuntimeContainer : nullptr; }},
      {"exclude_mount_paths", "exclude_mount_paths", Type::Text, vpnImage,
       [](const Ctx& c) -> void* { return c.rec.image ? &c.rec.image->ExcludeMountPaths : nullptr; }},
      {"pair", "pair", Type::Text, vpnHubOrInit, HUB_OR_INFRA(Pair, Pair)},
      {"global_cache_pair", "global_cache_pair", Type::Text, vpnHubOrInit,
       HUB_OR_INFRA(GlobalCachePair, GlobalCachePair)},
      {"global_cache_server", "global_cache_server", Type::Text, vpnHubOrInit,
       HUB_OR_INFRA(GlobalCacheServer, GlobalCacheServer)},
      {"hub", "server", Type::Text, vpn, [](const Ctx& c) -> void* { return c.rec.hub ? &c.rec.hub->Server : nullptr; }},
      {"hubstdout", "stdout", Type::Text, vpn,
       [](const Ctx& c) -> void* { return c.rec.hub ? &c.rec.hub->Stdout : nullptr; }},
      {"hubstderr", "stderr", Type::Text, vpn,
       [](const Ctx& c) -> void* { return c.rec.hub ? &c.rec.hub->Stderr : nullptr; }},
      {"kms_key", "kms_key", Type::Text, always,
       [](const Ctx& c) -> void* { return c.rec.backup ? &c.rec.backup->KMSKey : nullptr; }},
      {"job_manager", "job_manager", Type::Text, always, COMPUTE(JobManager)},
      {"slurm_master_public_ip", "slurm_master_public_ip", Type::List, jmMaster, NODES(MasterPublicIP)},
      {"slurm_master_private_ip", "slurm_master_private_ip", Type::List, jmMaster, NODES(MasterPrivateIP)},
      {"slurm_worker_public_ip", "slurm_worker_public_ip", Type::List, jmNodes, NODES(WorkerPublicIP)},
      {"slurm_master_public_dns", "slurm_master_public_dns", Type::List, jmNodes, NODES(MasterPublicDNS)},
      {"slurm_worker_public_dns", "slurm_worker_public_dns", Type::List, jmNodes, NODES(WorkerPublicDNS)},
      {"slurm_master_private_dns", "slurm_master_private_dns", Type::List, jmNodes, NODES(MasterPrivateDNS)},
      {"slurm_worker_private_ip", "slurm_worker_private_ip", Type::List, jmWorkerPrivate, NODES(WorkerPrivateIP)},
      {"slurm_worker_private_dns", "slurm_worker_private_dns", Type::List, jmWorkerPrivate, NODES(WorkerPrivateDNS)},
      {"docker_image", "docker_image", Type::Text, jmDocker, COMPUTE(DockerImage)},
      {"docker_host", "docker_host", Type::Text, jmDocker, COMPUTE(DockerHost)},
      {"docker_port", "docker_port", Type::Int, jmDocker, COMPUTE(DockerPort)},
      {"disable_docker_privileged", "disable_docker_privileged", Type::Bool, jmDocker,
       COMPUTE(DisableDockerPrivileged)},
      {"local_mount_paths", "local_mount_paths", Type::Text, jmDocker, COMPUTE(LocalMountPaths)},
  };
  return r;
}

#undef INFRA
#undef COMPUTE
#undef NODES
#undef IMAGE_OR_INFRA
#undef HUB_OR_INFRA

const Rule* ruleFor(std::string_view key) {
  for (const auto& r : rules())
    if (r.key == key) return &r;
  return nullptr;
}

// The `value` of an output, or the reason it cannot be had (the output's
// name follows the reason in the texts).
const json* valueOf(const json& outputs, std::string_view name, std::string& why) {
  auto it = outputs.find(std::string(name));
  if (it == outputs.end()) {
    why = "no output ";
    return nullptr;
  }
  if (!it->is_object() || !it->contains("value")) {
    why = "no value in output ";
    return nullptr;
  }
  const json& v = it->at("value");
  if (v.is_null()) {
    why = "null value in output ";
    return nullptr;
  }
  return &v;
}

// A decimal number text: sign, digits, fraction, exponent (no "inf", "nan",
// hexadecimal or blanks).
bool decimalText(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  size_t digits = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t exp = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++exp;
    if (exp == 0) return false;
  }
  return i == s.size();
}

// A floating-point value cut toward zero into a 64-bit integer.
bool cutToInt(double d, std::int64_t& out) {
  if (!std::isfinite(d)) return false;
  double t = std::trunc(d);
  // 2^63 is exactly representable; everything below it converts.
  if (t < -9223372036854775808.0 || t >= 9223372036854775808.0) return false;
  out = static_cast<std::int64_t>(t);
  return true;
}

std::string readText(const json& outs, std::string_view name, std::string& dst) {
  dst.clear();
  std::string why;
  const json* v = valueOf(outs, name, why);
  if (!v) return why;
  if (!v->is_string()) return "value is not a text in output ";
  dst = v->get<std::string>();
  return "";
}

std::string readInt(const json& outs, std::string_view name, std::int64_t& dst) {
  dst = 0;
  std::string why;
  const json* v = valueOf(outs, name, why);
  if (!v) return why;
  if (v->is_number_integer()) {
    if (v->is_number_unsigned()) {
      auto u = v->get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(INT64_MAX)) return "number out of range in output ";
      dst = static_cast<std::int64_t>(u);
    } else {
      dst = v->get<std::int64_t>();
    }
    return "";
  }
  double d = 0;
  if (v->is_number_float()) {
    d = v->get<double>();
  } else if (v->is_string()) {
    const auto& s = v->get_ref<const std::string&>();
    std::string_view sv = s;
    if (!sv.empty() && sv.front() == '+') sv.remove_prefix(1);
    if (!decimalText(s)) return "value is not a decimal number in output ";
    auto r = std::from_chars(sv.data(), sv.data() + sv.size(), d);
    if (r.ec != std::errc() || r.ptr != sv.data() + sv.size()) return "number out of range in output ";
  } else {
    return "value is not a number in output ";
  }
  if (!cutToInt(d, dst)) {
    dst = 0;
    return "number out of range in output ";
  }
  return "";
}

std::string readBool(const json& outs, std::string_view name, bool& dst) {
  dst = false;
  std::string why;
  const json* v = valueOf(outs, name, why);
  if (!v) return why;
  if (!v->is_boolean()) return "value is not a boolean in output ";
  dst = v->get<bool>();
  return "";
}

std::string readList(const json& outs, std::string_view name, std::vector<std::string>& dst) {
  dst.clear();
  std::string why;
  const json* v = valueOf(outs, name, why);
  if (!v) return why;
  if (!v->is_array()) return "value is not a list of texts in output ";
  dst.resize(v->size());
  for (size_t i = 0; i < v->size(); ++i) {
    if (!(*v)[i].is_string()) return "list element is not a text in output ";
    dst[i] = (*v)[i].get<std::string>();
  }
  return "";
}

std::string readRule(const Rule& r, const Ctx& c, const json& outs) {
  void* slot = r.slot(c);
  switch (r.type) {
    case Type::Text: {
      std::string scratch;
      return readText(outs, r.out, slot ? *static_cast<std::string*>(slot) : scratch);
    }
    case Type::Int: {
      std::int64_t scratch = 0;
      return readInt(outs, r.out, slot ? *static_cast<std::int64_t*>(slot) : scratch);
    }
    case Type::Bool: {
      bool scratch = false;
      return readBool(outs, r.out, slot ? *static_cast<bool*>(slot) : scratch);
    }
    case Type::List: {
      std::vector<std::string> scratch;
      return readList(outs, r.out, slot ? *static_cast<std::vector<std::string>*>(slot) : scratch);
    }
  }
  return "";
}

// The first JSON value of the bytes as an object; anything else is empty.
json firstObject(std::string_view bytes) {
  try {
    std::istringstream in{std::string(bytes)};
    json j;
    in >> j;
    if (j.is_object()) return j;
  } catch (const std::exception&) {
  }
  return json::object();
}

bool takesNotes(std::string_view phase) {
  return phase == "init" || phase == "apply" || phase == "backup" || phase == "upload";
}

}  // namespace

model::Stdio* PhaseRecord::stdio() const {
  if (infra) return &infra->Stdio;
  if (compute) return &compute->Stdio;
  if (backup) return &backup->Stdio;
  if (upload) return &upload->Stdio;
  return nullptr;
}

void appendParseOutput(std::string_view phase, const PhaseRecord& rec, std::string_view text) {
  if (!takesNotes(phase) || !rec.stdio()) return;
  rec.stdio()->Stdout.append(text);
}

void appendParseError(std::string_view phase, const PhaseRecord& rec, std::string_view text) {
  if (!takesNotes(phase) || !rec.stdio()) return;
  rec.stdio()->Error.append(text);
}

zerr::Error parseTerraOutput(bool vpnMode, std::string_view phase, std::string_view bytes, std::string_view output,
                             const PhaseRecord& rec, model::Project* project) {
  json outs = firstObject(bytes);
  appendParseOutput(phase, rec, output);
  Ctx c{vpnMode, phase, rec};

  std::string_view check = phase == "apply" ? "job_manager" : phase == "init" ? "server" : "";
  if (!check.empty()) {
    std::string scratch;
    if (!readText(outs, check, scratch).empty()) {
      // The bytes may hold key pairs and credentials: never shown whole.
      std::string text = "invalid json output: \n" + Redact(bytes);
      zlog::Print(text);
      return zerr::Error::Msg(text);
    }
  }

  const auto& table = Terra();
  auto row = table.find(std::string(phase));
  if (row != table.end()) {
    for (const auto& key : row->second.Output) {
      const Rule* r = ruleFor(key);
      if (!r) {
        appendParseError(phase, rec, "case not handled : " + key);
        return {};
      }
      if (!r->cond(c)) continue;
      std::string why = readRule(*r, c, outs);
      if (!why.empty()) {
        appendParseError(phase, rec, "value failed for : " + why + key);
        return zerr::Error::Msg(why + key);
      }
    }
  }

  if (phase == "init" && !vpnMode) {
    std::string scratch;
    std::string& pub = project ? project->SSHPubKey : scratch;
    std::string why = readText(outs, "public_key", pub);
    if (!why.empty()) {
      appendParseError(phase, rec, "value failed for public_key " + why + "public_key");
      return zerr::Error::Msg(why + "public_key");
    }
    std::string scratch2;
    std::string& priv = project ? project->SSHPrivateKey : scratch2;
    why = readText(outs, "private_key", priv);
    if (!why.empty()) {
      appendParseError(phase, rec, "value failed for private_key " + why + "private_key");
      return zerr::Error::Msg(why + "private_key");
    }
  }
  return {};
}

}  // namespace project
