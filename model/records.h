// The plain records that the project API, the workload API, the hub's job
// runner and the client library exchange as JSON. They carry no behaviour:
// each declares its members once, in wire order, for the zjson codec.
//
// Wire rules that the member types carry:
// - OmitEmpty leaves out an empty text, false, 0, an empty or unset list,
//   byte string or map, and an unset optional time; nested records and
//   plain times are always written.
// - A list of texts without the omit mark is a std::optional: unset is
//   written as null, set-but-empty as [].
// - Bytes are standard base64 with padding; a UUID is its 36-character text
//   (all zeros when unset); a time is RFC 3339 (0001-01-01T00:00:00Z unset).
// - Decoding matches keys exactly and then without regard to case, ignores
//   unknown keys, leaves a member as it was when its key is missing or null,
//   and fails on a value of the wrong JSON type.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "pkg/util/zerr/error.h"
#include "pkg/util/zjson/json.h"
#include "pkg/util/zuuid/uuid.h"

namespace model {

// The release version of the server, returned in CloudProvider::BuildVersion.
inline constexpr const char* BuildVersion = "2.0.3";

// Slurm partitions of a cluster: any JSON members, passed on unchanged.
using Partition = std::map<std::string, zjson::Raw>;

// The output of one script or job run.
struct Stdio {
  std::string Stdout;
  std::string Stderr;
  std::string Error;

  static constexpr auto zjson_fields() {
    return std::make_tuple(
        zjson::F("stdout", &Stdio::Stdout, zjson::OmitEmpty),
        zjson::F("stderr", &Stdio::Stderr, zjson::OmitEmpty),
        zjson::F("error", &Stdio::Error, zjson::OmitEmpty));
  }
};

// Server image values, filled by the image phase.
struct Image {
  std::string Container;
  std::string RuntimeContainer;
  std::string RegistryServer;
  std::string ServerImage;
  std::string ClientHosts;
  std::string ExcludeMountPaths;
  bool BoostMode = false;
  bool ZyldNFSSetup = false;

  static constexpr auto zjson_fields() {
    return std::make_tuple(
        zjson::F("container", &Image::Container),
        zjson::F("runtime_container", &Image::RuntimeContainer),
        zjson::F("registry_server", &Image::RegistryServer),
        zjson::F("server_image", &Image::ServerImage),
        zjson::F("client_hosts", &Image::ClientHosts, zjson::OmitEmpty),
        zjson::F("exclude_mount_paths", &Image::ExcludeMountPaths, zjson::OmitEmpty),
        zjson::F("boostmode", &Image::BoostMode),
        zjson::F("zyld_nfs_setup", &Image::ZyldNFSSetup));
  }
};

// The server's cloud settings (ProjectCloud) and the head of every cloud account.
struct CloudProvider {
  std::string Provider;
  bool Vpn = false;
  std::int64_t MaxChCap = 0;
  ::model::Image Image;
  std::string BuildVersion;
  ::model::Stdio Stdio;

  static constexpr auto zjson_fields() {
    return std::make_tuple(
        zjson::F("provider", &CloudProvider::Provider),
        zjson::F("vpn", &CloudProvider::Vpn),
        zjson::F("max_ch_cap", &CloudProvider::MaxChCap),
        zjson::F("image", &CloudProvider::Image),
        zjson::F("buildversion", &CloudProvider::BuildVersion),
        zjson::F("stdio", &CloudProvider::Stdio));
  }
};

// The cloud account that a project request names; only cloud_provider.provider selects the credentials.
struct CloudKey {
  ::model::CloudProvider CloudProvider;
  bool UserKey = false;
  std::string ID;
  std::string Key;
  std::string SubscriptionID;
  std::string TenantID;

  static constexpr auto zjson_fields() {
    return std::make_tuple(
        zjson::F("cloud_provider", &CloudKey::CloudProvider),
        zjson::F("userkey", &CloudKey::UserKey, zjson::OmitEmpty),
        zjson::F("id", &CloudKey::ID, zjson::OmitEmpty),
        zjson::F("key", &CloudKey::Key, zjson::OmitEmpty),
        zjson::F("subscription_id", &CloudKey::SubscriptionID, zjson::OmitEmpty),
        zjson::F("tenant_id", &CloudKey::TenantID, zjson::OmitEmpty));
  }
};

// A backup request.
struct Backup {
  std::string Name;
  std::string KMSKey;
  ::model::Stdio Stdio;

  static constexpr auto zjson_fields() {
    return std::make_tuple(
        zjson::F("name", &Backup::Name),
        zjson::F("kms_key", &Backup::KMSKey),
        zjson::F("stdio", &Backup::Stdio));
  }
};

// The settings of an upload, passed to the script as arguments.
struct Upload {
  std::string Name;
  std::optional<std::vector<std::string>> Dirs;
  std::optional<std::vector<std::string>> Filter;
  std::string DockerImage;
  std::string DockerHost;
  std::string DockerPort;
  std::string CloudUser;
  std::string CloudGroup;
  std::string MountPaths;
  std::string CacheDir;
  std::string ZylfsServer;
  std::string ZylfsPort;
  std::string ZylfsMountPort;
  std::uint64_t CloudUID = 0;
  std::uint64_t CloudGID = 0;
  bool LocalMetaOnly = false;
  ::model::Stdio Stdio;

  static constexpr auto zjson_fields() {
    return std::make_tuple(
        zjson::F("name", &Upload::Name),
        zjson::F("dirs", &Upload::Dirs),
        zjson::F("filter", &Upload::Filter),
        zjson::F("docker_image", &Upload::DockerImage),
        zjson::F("docker_host", &Upload::DockerHost),
        zjson::F("docker_port", &Upload::DockerPort),
        zjson::F("cloud_user", &Upload::CloudUser, zjson::OmitEmpty),
        zjson::F("cloud_group", &Upload::CloudGroup, zjson::OmitEmpty),
        zjson::F("mount_paths", &Upload::MountPaths, zjson::OmitEmpty),
        zjson::F("cache_dir", &Upload::CacheDir, zjson::OmitEmpty),
        zjson::F("zylfs_server", &Upload::ZylfsServer, zjson::OmitEmpty),
        zjson::F("zylfs_port", &Upload::ZylfsPort, zjson::OmitEmpty),
        zjson::F("zylfs_mountport", &Upload::ZylfsMountPort, zjson::OmitEmpty),
        zjson::F("cloud_uid", &Upload::CloudUID),
        zjson::F("cloud_gid", &Upload::CloudGID),
        zjson::F("local_meta_only", &Upload::LocalMetaOnly, zjson::OmitEmpty),
        zjson::F("stdio", &Upload::Stdio));
  }
};

// Request and answer of the hub route.
struct Hub {
  std::string Name;
  std::string CloudUser;
  std::string Action;
  std::string Server;
  std::string Pair;
  std::string GlobalCachePair;
  bool GlobalCache = false;
  bool DisableGlobalCache = false;
  std::string GlobalCacheServer;
  std::string Stdout;
  std::string Stderr;

  static constexpr auto zjson_fields() {
    return std::make_tuple(
        zjson::F("name", &Hub::Name, zjson::OmitEmpty),
        zjson::F("cloud_user", &Hub::CloudUser, zjson::OmitEmpty),
        zjson::F("action", &Hub::Action, zjson::OmitEmpty),
        zjson::F("server", &Hub::Server, zjson::OmitEmpty),
        zjson::F("pair", &Hub::Pair, zjson::OmitEmpty),
        zjson::F("global_cache_pair", &Hub::GlobalCachePair, zjson::OmitEmpty),
        zjson::F("global_cache", &Hub::GlobalCache, zjson::OmitEmpty),
        zjson::F("disable_global_cache", &Hub::DisableGlobalCache, zjson::OmitEmpty),
        zjson::F("global_cache_server", &Hub::GlobalCacheServer, zjson::OmitEmpty),
        zjson::F("stdout", &Hub::Stdout),
        zjson::F("stderr", &Hub::Stderr));
  }
};

// Node addresses of a compute cluster.
struct Workload {
  std::vector<std::string> MasterPublicIP;
  std::vector<std::string> WorkerPublicIP;
  std::vector<std::string> MasterPrivateIP;
  std::vector<std::string> WorkerPrivateIP;
  std::vector<std::string> MasterPublicDNS;
  std::vector<std::string> WorkerPublicDNS;
  std::vector<std::string> MasterPrivateDNS;
  std::vector<std::string> WorkerPrivateDNS;

  static constexpr auto zjson_fields() {
    return std::make_tuple(
        zjson::F("master_public_ip", &Workload::MasterPublicIP, zjson::OmitEmpty),
        zjson::F("worker_public_ip", &Workload::WorkerPublicIP, zjson::OmitEmpty),
        zjson::F("master_private_ip", &Workload::MasterPrivateIP, zjson::OmitEmpty),
        zjson::F("worker_private_ip", &Workload::WorkerPrivateIP, zjson::OmitEmpty),
        zjson::F("master_public_dns", &Workload::MasterPublicDNS, zjson::OmitEmpty),
        zjson::F("worker_public_dns", &Workload::WorkerPublicDNS, zjson::OmitEmpty),
        zjson::F("master_private_dns", &Workload::MasterPrivateDNS, zjson::OmitEmpty),
        zjson::F("worker_private_dns", &Workload::WorkerPrivateDNS, zjson::OmitEmpty));
  }
};

// A project.
struct Project {
  zuuid::UUID ID;
  std::string Name;
  std::string UserName;
  std::string Config;
  zjson::Time CreateAt;
  std::optional<zjson::Time> DeleteAt;
  std::string SSHPubKey;
  std::string SSHPrivateKey;

  static constexpr auto zjson_fields() {
    return std::make_tuple(
        zjson::F("id", &Project::ID),
        zjson::F("name", &Project::Name),
        zjson::F("user_name", &Project::UserName),
        zjson::F("config", &Project::Config),
        zjson::F("create_at", &Project::CreateAt, zjson::OmitEmpty),
        zjson::F("delete_at", &Project::DeleteAt, zjson::OmitEmpty),
        zjson::F("sshPubKey", &Project::SSHPubKey, zjson::OmitEmpty),
        zjson::F("sshPrivateKey", &Project::SSHPrivateKey, zjson::OmitEmpty));
  }
};

// The caller as the token check gives it.
struct User {
  zuuid::UUID ID;
  std::string UserID;
  std::string Email;
  std::string AlternateEmail;
  std::string FirstName;
  std::string LastName;
  std::string Title;
  std::string CompanyID;
  std::string TeamID;
  zjson::Time CreateAt;
  std::optional<zjson::Time> DeleteAt;

  static constexpr auto zjson_fields() {
    return std::make_tuple(
        zjson::F("id", &User::ID),
        zjson::F("user_id", &User::UserID),
        zjson::F("email", &User::Email),
        zjson::F("alternate_email", &User::AlternateEmail),
        zjson::F("first_name", &User::FirstName),
        zjson::F("last_name", &User::LastName),
        zjson::F("title", &User::Title),
        zjson::F("company_id", &User::CompanyID),
        zjson::F("team_id", &User::TeamID),
        zjson::F("create_at", &User::CreateAt, zjson::OmitEmpty),
        zjson::F("delete_at", &User::DeleteAt, zjson::OmitEmpty));
  }
};

// One process run (workload API, job runner, the client's job queue).
struct Job {
  std::vector<std::string> Command;
  std::vector<std::string> Env;
  bool Interactive = false;
  std::string User;
  bool Client = false;
  zjson::Bytes Config;
  std::string InputContent;
  std::int64_t ExitStatus = 0;
  ::model::Stdio Stdio;

  static constexpr auto zjson_fields() {
    return std::make_tuple(
        zjson::F("command", &Job::Command, zjson::OmitEmpty),
        zjson::F("env", &Job::Env, zjson::OmitEmpty),
        zjson::F("interactive", &Job::Interactive, zjson::OmitEmpty),
        zjson::F("user", &Job::User, zjson::OmitEmpty),
        zjson::F("client", &Job::Client, zjson::OmitEmpty),
        zjson::F("config", &Job::Config, zjson::OmitEmpty),
        zjson::F("input_content", &Job::InputContent),
        zjson::F("exit_status", &Job::ExitStatus),
        zjson::F("stdio", &Job::Stdio));
  }
};

// The compute cluster record (body of the apply phase).
struct Compute {
  zuuid::UUID ID;
  std::string Name;
  std::string Region;
  zjson::Bytes SSHPublicKey;
  zjson::Bytes SSHPrivateKey;
  std::string SSHPublicKeyFile;
  std::string SSHPrivateKeyFile;
  std::int64_t WorkerCount = 0;
  std::int64_t MasterCount = 0;
  bool MasterIscompute = false;
  std::string Model;
  std::string InstanceType;
  std::string MasterInstanceType;
  std::string SlaveInstanceType;
  std::string AMIName;
  std::string AMIPlan;
  std::string InstallPackages;
  bool UpdatePackages = false;
  std::string BootScript;
  ::model::Workload Nodes;
  std::string JobManager;
  std::string VMUser;
  std::string CloudShell;
  std::string ProxyHostEntries;
  std::string VendorPort;
  std::int64_t SSHPort = 0;
  bool HomeExported = false;
  std::string ZylvantaNetworkPlacement;
  std::int64_t ZylvantaBlockOutbound = 0;
  ::model::Stdio Stdio;
  std::string KMSKeyID;
  std::int64_t StaticWorkerCount = 0;
  std::string ComputeDiskType;
  std::int64_t ComputeDiskSizeGB = 0;
  std::string ComputeLabels;
  std::string CPUPlatform;
  std::int64_t GPUCount = 0;
  std::string GPUType;
  std::vector<std::string> NetworkStorage;
  bool PreemptibleBursting = false;
  std::string VPCSubnet;
  Partition SlurmPartitions;
  std::string DockerBaseImage;
  bool DisableDockerImage = false;
  bool DisableDockerPrivileged = false;
  std::string DockerImage;
  std::string DockerHost;
  std::int64_t DockerPort = 0;
  std::string LocalMountPaths;
  std::string DockerWrapper;
  std::string DockerMountPaths;
  std::string ZylfsServer;
  std::string ZylfsPort;
  std::string ZylfsMountPort;
  std::string GlobalCachePair;
  bool GlobalCache = false;
  bool DisableGlobalCache = false;
  std::string GlobalCacheServer;
  std::string BaseOS;
  std::string CustomAMI;
  std::string PclusterScheduler;

  static constexpr auto zjson_fields() {
    return std::make_tuple(
        zjson::F("id", &Compute::ID),
        zjson::F("name", &Compute::Name),
        zjson::F("region", &Compute::Region, zjson::OmitEmpty),
        zjson::F("ssh_public_key", &Compute::SSHPublicKey, zjson::OmitEmpty),
        zjson::F("ssh_private_key", &Compute::SSHPrivateKey, zjson::OmitEmpty),
        zjson::F("ssh_public_key_file", &Compute::SSHPublicKeyFile, zjson::OmitEmpty),
        zjson::F("ssh_private_key_file", &Compute::SSHPrivateKeyFile, zjson::OmitEmpty),
        zjson::F("worker_count", &Compute::WorkerCount),
        zjson::F("master_count", &Compute::MasterCount, zjson::OmitEmpty),
        zjson::F("master_iscompute", &Compute::MasterIscompute, zjson::OmitEmpty),
        zjson::F("model", &Compute::Model, zjson::OmitEmpty),
        zjson::F("instance_type", &Compute::InstanceType, zjson::OmitEmpty),
        zjson::F("master_instance_type", &Compute::MasterInstanceType, zjson::OmitEmpty),
        zjson::F("slave_instance_type", &Compute::SlaveInstanceType, zjson::OmitEmpty),
        zjson::F("ami_name", &Compute::AMIName, zjson::OmitEmpty),
        zjson::F("ami_plan", &Compute::AMIPlan, zjson::OmitEmpty),
        zjson::F("install_packages", &Compute::InstallPackages, zjson::OmitEmpty),
        zjson::F("update_packages", &Compute::UpdatePackages, zjson::OmitEmpty),
        zjson::F("boot_script", &Compute::BootScript, zjson::OmitEmpty),
        zjson::F("nodes", &Compute::Nodes, zjson::OmitEmpty),
        zjson::F("job_manager", &Compute::JobManager),
        zjson::F("vm_user", &Compute::VMUser, zjson::OmitEmpty),
        zjson::F("cloud_shell", &Compute::CloudShell, zjson::OmitEmpty),
        zjson::F("proxy_host_entries", &Compute::ProxyHostEntries, zjson::OmitEmpty),
        zjson::F("vendor_port", &Compute::VendorPort, zjson::OmitEmpty),
        zjson::F("ssh_port", &Compute::SSHPort),
        zjson::F("home_exported", &Compute::HomeExported, zjson::OmitEmpty),
        zjson::F("zylvanta_network_placement", &Compute::ZylvantaNetworkPlacement, zjson::OmitEmpty),
        zjson::F("zylvanta_block_outbound", &Compute::ZylvantaBlockOutbound, zjson::OmitEmpty),
        zjson::F("stdio", &Compute::Stdio),
        zjson::F("kms_key_id", &Compute::KMSKeyID, zjson::OmitEmpty),
        zjson::F("static_worker_count", &Compute::StaticWorkerCount),
        zjson::F("compute_disk_type", &Compute::ComputeDiskType, zjson::OmitEmpty),
        zjson::F("compute_disk_size_gb", &Compute::ComputeDiskSizeGB, zjson::OmitEmpty),
        zjson::F("compute_labels", &Compute::ComputeLabels, zjson::OmitEmpty),
        zjson::F("cpu_platform", &Compute::CPUPlatform, zjson::OmitEmpty),
        zjson::F("gpu_count", &Compute::GPUCount, zjson::OmitEmpty),
        zjson::F("gpu_type", &Compute::GPUType),
        zjson::F("network_storage", &Compute::NetworkStorage, zjson::OmitEmpty),
        zjson::F("preemptible_bursting", &Compute::PreemptibleBursting),
        zjson::F("vpc_subnet", &Compute::VPCSubnet, zjson::OmitEmpty),
        zjson::F("slurm_partitions", &Compute::SlurmPartitions, zjson::OmitEmpty),
        zjson::F("docker_base_image", &Compute::DockerBaseImage, zjson::OmitEmpty),
        zjson::F("disable_docker_image", &Compute::DisableDockerImage, zjson::OmitEmpty),
        zjson::F("disable_docker_privileged", &Compute::DisableDockerPrivileged, zjson::OmitEmpty),
        zjson::F("docker_image", &Compute::DockerImage, zjson::OmitEmpty),
        zjson::F("docker_host", &Compute::DockerHost, zjson::OmitEmpty),
        zjson::F("docker_port", &Compute::DockerPort, zjson::OmitEmpty),
        zjson::F("local_mount_paths", &Compute::LocalMountPaths, zjson::OmitEmpty),
        zjson::F("docker_wrapper", &Compute::DockerWrapper, zjson::OmitEmpty),
        zjson::F("docker_mount_paths", &Compute::DockerMountPaths, zjson::OmitEmpty),
        zjson::F("zylfs_server", &Compute::ZylfsServer, zjson::OmitEmpty),
        zjson::F("zylfs_port", &Compute::ZylfsPort, zjson::OmitEmpty),
        zjson::F("zylfs_mountport", &Compute::ZylfsMountPort, zjson::OmitEmpty),
        zjson::F("global_cache_pair", &Compute::GlobalCachePair, zjson::OmitEmpty),
        zjson::F("global_cache", &Compute::GlobalCache, zjson::OmitEmpty),
        zjson::F("disable_global_cache", &Compute::DisableGlobalCache, zjson::OmitEmpty),
        zjson::F("global_cache_server", &Compute::GlobalCacheServer, zjson::OmitEmpty),
        zjson::F("base_os", &Compute::BaseOS, zjson::OmitEmpty),
        zjson::F("custom_ami", &Compute::CustomAMI, zjson::OmitEmpty),
        zjson::F("pcluster_scheduler", &Compute::PclusterScheduler, zjson::OmitEmpty));
  }
};

// The project's infrastructure record; also the content of the infra file.
struct Infra {
  zuuid::UUID ID;
  std::string Name;
  std::string Provider;
  std::string ZylvantaServer;
  std::string LocalServer;
  std::string Localhost;
  std::string EmailID;
  std::string Model;
  std::vector<std::string> MountPaths;
  std::string DockerVolumeList;
  std::string Home;
  bool HomeExported = false;
  std::vector<std::string> LinkPaths;
  std::string RemoteRepoPath;
  std::string HybridMountPaths;
  std::string HybridMountPathsExclude;
  std::string HybridOption;
  std::string ResourceGroup;
  std::string VPCID;
  std::string PrivateSubnetID;
  std::string PublicSubnetID;
  std::string PrivateSecurityGroupID;
  std::string PublicSecurityGroupID;
  std::string PublicSubnetCIDR;
  std::string PrivateSubnetCIDR;
  std::uint64_t CloudUID = 0;
  std::uint64_t CloudGID = 0;
  std::string CloudUser;
  std::string CloudGroup;
  bool ZylvantaEnableSSH = false;
  std::string ZylvantaNetworkPlacement;
  std::int64_t ZylvantaBlockOutbound = 0;
  bool UpdateInfraPackages = false;
  std::string JobManager;
  std::string ContainerPathRemap;
  bool ZylcRunning = false;
  std::string ClientPublicIP;
  std::string ClientHostname;
  std::string VMUser;
  std::string FilterPath;
  std::string PrefetchPattern;
  std::string Region;
  std::string Zone;
  std::int64_t WanTimeout = 0;
  std::int64_t MaxChCap = 0;
  bool Archive = false;
  bool DockerRm = false;
  bool ZyldNFSSetup = false;
  bool GlobalCache = false;
  bool DisableGlobalCache = false;
  std::string GlobalCacheServer;
  std::string GlobalCachePair;
  std::string RegistryServer;
  std::string Container;
  std::string RuntimeContainer;
  std::string ServerImage;
  std::string Server;
  std::string Pair;
  std::string QServer;
  std::string ZylfsServer;
  std::string ZylfsPort;
  std::string ZylfsMountPort;
  std::string TransportPort;
  std::string WebserverPort;
  std::string CloudSSHPort;
  std::string DockerVolume;
  std::string TunnelServer;
  std::string Customer;
  std::string CustomerID;
  std::string CacheDir;
  bool DataInMemory = false;
  std::string DockerWrapper;
  std::string ZylfsAMIName;
  std::string ZylfsInstanceType;
  std::string ZylflowInstanceType;
  ::model::Stdio Stdio;
  std::int64_t DebugPort = 0;
  std::int64_t TerraformPort = 0;
  std::string TerraformRoot;
  std::string ClientHosts;
  std::string Nameserver;
  std::string JobID;
  std::string JobError;
  std::string NFSModel;
  std::string ZylvantaSite;
  std::string Workdir;

  static constexpr auto zjson_fields() {
    return std::make_tuple(
        zjson::F("id", &Infra::ID),
        zjson::F("name", &Infra::Name),
        zjson::F("provider", &Infra::Provider),
        zjson::F("zylvanta_server", &Infra::ZylvantaServer),
        zjson::F("local_server", &Infra::LocalServer),
        zjson::F("localhost", &Infra::Localhost),
        zjson::F("email_id", &Infra::EmailID),
        zjson::F("model", &Infra::Model, zjson::OmitEmpty),
        zjson::F("mount_paths", &Infra::MountPaths, zjson::OmitEmpty),
        zjson::F("docker_volume_list", &Infra::DockerVolumeList, zjson::OmitEmpty),
        zjson::F("home", &Infra::Home),
        zjson::F("home_exported", &Infra::HomeExported, zjson::OmitEmpty),
        zjson::F("link_paths", &Infra::LinkPaths, zjson::OmitEmpty),
        zjson::F("remote_repo_path", &Infra::RemoteRepoPath, zjson::OmitEmpty),
        zjson::F("hybrid_mount_paths", &Infra::HybridMountPaths, zjson::OmitEmpty),
        zjson::F("hybrid_mount_paths_exclude", &Infra::HybridMountPathsExclude, zjson::OmitEmpty),
        zjson::F("hybrid_option", &Infra::HybridOption, zjson::OmitEmpty),
        zjson::F("resource_group", &Infra::ResourceGroup, zjson::OmitEmpty),
        zjson::F("vpc_id", &Infra::VPCID, zjson::OmitEmpty),
        zjson::F("private_subnet_id", &Infra::PrivateSubnetID, zjson::OmitEmpty),
        zjson::F("public_subnet_id", &Infra::PublicSubnetID, zjson::OmitEmpty),
        zjson::F("private_security_group_id", &Infra::PrivateSecurityGroupID, zjson::OmitEmpty),
        zjson::F("public_security_group_id", &Infra::PublicSecurityGroupID, zjson::OmitEmpty),
        zjson::F("public_subnet_cidr", &Infra::PublicSubnetCIDR, zjson::OmitEmpty),
        zjson::F("private_subnet_cidr", &Infra::PrivateSubnetCIDR, zjson::OmitEmpty),
        zjson::F("cloud_uid", &Infra::CloudUID),
        zjson::F("cloud_gid", &Infra::CloudGID),
        zjson::F("cloud_user", &Infra::CloudUser, zjson::OmitEmpty),
        zjson::F("cloud_group", &Infra::CloudGroup, zjson::OmitEmpty),
        zjson::F("zylvanta_enable_ssh", &Infra::ZylvantaEnableSSH, zjson::OmitEmpty),
        zjson::F("zylvanta_network_placement", &Infra::ZylvantaNetworkPlacement, zjson::OmitEmpty),
        zjson::F("zylvanta_block_outbound", &Infra::ZylvantaBlockOutbound, zjson::OmitEmpty),
        zjson::F("update_infra_packages", &Infra::UpdateInfraPackages, zjson::OmitEmpty),
        zjson::F("job_manager", &Infra::JobManager),
        zjson::F("container_path_remap", &Infra::ContainerPathRemap, zjson::OmitEmpty),
        zjson::F("zylc_running", &Infra::ZylcRunning),
        zjson::F("client_public_ip", &Infra::ClientPublicIP, zjson::OmitEmpty),
        zjson::F("client_hostname", &Infra::ClientHostname, zjson::OmitEmpty),
        zjson::F("vm_user", &Infra::VMUser, zjson::OmitEmpty),
        zjson::F("filter_path", &Infra::FilterPath, zjson::OmitEmpty),
        zjson::F("prefetch_pattern", &Infra::PrefetchPattern, zjson::OmitEmpty),
        zjson::F("region", &Infra::Region, zjson::OmitEmpty),
        zjson::F("zone", &Infra::Zone, zjson::OmitEmpty),
        zjson::F("wan_timeout", &Infra::WanTimeout, zjson::OmitEmpty),
        zjson::F("max_ch_cap", &Infra::MaxChCap),
        zjson::F("archive", &Infra::Archive),
        zjson::F("docker_rm", &Infra::DockerRm, zjson::OmitEmpty),
        zjson::F("zyld_nfs_setup", &Infra::ZyldNFSSetup),
        zjson::F("global_cache", &Infra::GlobalCache, zjson::OmitEmpty),
        zjson::F("disable_global_cache", &Infra::DisableGlobalCache, zjson::OmitEmpty),
        zjson::F("global_cache_server", &Infra::GlobalCacheServer, zjson::OmitEmpty),
        zjson::F("Global_cache_pair", &Infra::GlobalCachePair),
        zjson::F("registry_server", &Infra::RegistryServer),
        zjson::F("container", &Infra::Container),
        zjson::F("runtime_container", &Infra::RuntimeContainer),
        zjson::F("server_image", &Infra::ServerImage),
        zjson::F("server", &Infra::Server, zjson::OmitEmpty),
        zjson::F("pair", &Infra::Pair),
        zjson::F("qserver", &Infra::QServer, zjson::OmitEmpty),
        zjson::F("zylfs_server", &Infra::ZylfsServer, zjson::OmitEmpty),
        zjson::F("zylfs_port", &Infra::ZylfsPort, zjson::OmitEmpty),
        zjson::F("zylfs_mountport", &Infra::ZylfsMountPort, zjson::OmitEmpty),
        zjson::F("transport_port", &Infra::TransportPort, zjson::OmitEmpty),
        zjson::F("webserver_port", &Infra::WebserverPort, zjson::OmitEmpty),
        zjson::F("cloud_ssh_port", &Infra::CloudSSHPort, zjson::OmitEmpty),
        zjson::F("docker_volume", &Infra::DockerVolume, zjson::OmitEmpty),
        zjson::F("tunnel_server", &Infra::TunnelServer, zjson::OmitEmpty),
        zjson::F("customer", &Infra::Customer, zjson::OmitEmpty),
        zjson::F("customer_id", &Infra::CustomerID, zjson::OmitEmpty),
        zjson::F("cache_dir", &Infra::CacheDir, zjson::OmitEmpty),
        zjson::F("data_in_memory", &Infra::DataInMemory, zjson::OmitEmpty),
        zjson::F("docker_wrapper", &Infra::DockerWrapper, zjson::OmitEmpty),
        zjson::F("zylfs_ami_name", &Infra::ZylfsAMIName, zjson::OmitEmpty),
        zjson::F("zylfs_instance_type", &Infra::ZylfsInstanceType, zjson::OmitEmpty),
        zjson::F("zylflow_instance_type", &Infra::ZylflowInstanceType, zjson::OmitEmpty),
        zjson::F("stdio", &Infra::Stdio),
        zjson::F("debugport", &Infra::DebugPort),
        zjson::F("terraformport", &Infra::TerraformPort),
        zjson::F("terraformroot", &Infra::TerraformRoot, zjson::OmitEmpty),
        zjson::F("client_hosts", &Infra::ClientHosts, zjson::OmitEmpty),
        zjson::F("nameserver", &Infra::Nameserver, zjson::OmitEmpty),
        zjson::F("job_id", &Infra::JobID, zjson::OmitEmpty),
        zjson::F("job_error", &Infra::JobError, zjson::OmitEmpty),
        zjson::F("nfs_model", &Infra::NFSModel, zjson::OmitEmpty),
        zjson::F("zylvanta_site", &Infra::ZylvantaSite, zjson::OmitEmpty),
        zjson::F("workdir", &Infra::Workdir, zjson::OmitEmpty));
  }
};

// A cloud account and one Infra.
struct CloudInfra {
  ::model::CloudKey Cloud;
  ::model::Infra Infra;

  static constexpr auto zjson_fields() {
    return std::make_tuple(
        zjson::F("cloud", &CloudInfra::Cloud),
        zjson::F("infra", &CloudInfra::Infra));
  }
};

// A cloud account and one Compute.
struct CloudCompute {
  ::model::CloudKey Cloud;
  ::model::Compute Compute;

  static constexpr auto zjson_fields() {
    return std::make_tuple(
        zjson::F("cloud", &CloudCompute::Cloud),
        zjson::F("compute", &CloudCompute::Compute));
  }
};

// A cloud account and one Job.
struct CloudJob {
  ::model::CloudKey Cloud;
  ::model::Job Job;

  static constexpr auto zjson_fields() {
    return std::make_tuple(
        zjson::F("cloud", &CloudJob::Cloud),
        zjson::F("job", &CloudJob::Job));
  }
};

// A cloud account and one Backup.
struct CloudBackup {
  ::model::CloudKey Cloud;
  ::model::Backup Backup;

  static constexpr auto zjson_fields() {
    return std::make_tuple(
        zjson::F("cloud", &CloudBackup::Cloud),
        zjson::F("backup", &CloudBackup::Backup));
  }
};

// A cloud account and one Upload.
struct CloudUpload {
  ::model::CloudKey Cloud;
  ::model::Upload Upload;

  static constexpr auto zjson_fields() {
    return std::make_tuple(
        zjson::F("cloud", &CloudUpload::Cloud),
        zjson::F("upload", &CloudUpload::Upload));
  }
};
// One job for the client's job queue: the job and the websocket URL of the
// run service that runs it.
struct Jobqueue {
  ::model::Job Job;
  std::string SRUrl;

  static constexpr auto zjson_fields() {
    return std::make_tuple(
        zjson::F("job", &Jobqueue::Job),
        zjson::F("srurl", &Jobqueue::SRUrl, zjson::OmitEmpty));
  }
};

// Sets a fresh random (version 4) id on a user that a relational store is
// about to create. Nothing in the system keeps users yet.
zerr::Error BeforeCreate(User& u);

}  // namespace model
