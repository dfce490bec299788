// The script output parser, the runner's environment and variables file,
// the checks on request values, the redaction and the form parser, in
// process.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "app/project/multipart.h"
#include "app/project/parser.h"
#include "app/project/runner.h"
#include "app/settings/settings.h"
#include "pkg/util/envstore/envstore.h"
#include "pkg/util/zlog/log.h"

namespace {

using project::PhaseRecord;

std::string Outputs(const std::string& members) { return "{" + members + "}"; }
std::string Out(const std::string& key, const std::string& value) {
  return "\"" + key + "\":{\"value\":" + value + "}";
}

TEST(ParseTerraOutput, ReadsEachKeyByItsRule) {
  struct Case {
    std::string name;
    bool vpn;
    std::string phase;
    std::string bytes;
    std::string wantErr;  // empty: success
    std::function<void(const model::Infra&, const model::Compute&, const model::Backup&, const model::Image&,
                       const model::Hub&, const model::Project&)>
        check;
  };
  auto initAll = [](bool vpn) {
    std::string m = Out("server", "\"s1\"") + "," + Out("qserver", "\"q\"") + "," + Out("zylfs_server", "\"z\"") +
                    "," + Out("zylfs_port", "\"2049\"") + "," + Out("zylfs_mountport", "\"20048\"") + "," +
                    Out("tunnel_server", "\"t\"") + "," + Out("vpc_id", "\"vpc-1\"") + "," +
                    Out("public_subnet_cidr", "\"10.0.0.0/24\"") + "," + Out("private_subnet_cidr", "\"10.1.0.0/24\"") +
                    "," + Out("max_ch_cap", "\"12\"") + "," + Out("customer_id", "\"c1\"") + "," +
                    Out("customer", "\"acme\"") + "," + Out("vm_user", "\"ubuntu\"") + "," +
                    Out("cache_dir", "\"/cache\"") + "," + Out("region", "\"eu-1\"") + "," + Out("job_id", "\"j\"") +
                    "," + Out("job_error", "\"\"") + "," + Out("remote_repo_path", "\"/repo\"") + "," +
                    Out("terraformroot", "\"/tf\"") + "," + Out("client_hosts", "\"h\"") + "," +
                    Out("nameserver", "\"ns\"") + "," + Out("docker_wrapper", "\"dw\"") + "," +
                    Out("registry_server", "\"reg\"") + "," + Out("server_image", "\"img\"") + "," +
                    Out("container", "\"ctr\"") + "," + Out("cloud_ssh_port", "\"22\"") + "," +
                    Out("nfs_model", "\"m\"") + "," + Out("hybrid_mount_paths", "\"/a\"") + "," +
                    Out("hybrid_mount_paths_exclude", "\"/b\"") + "," + Out("hybrid_option", "\"o\"") + "," +
                    Out("pair", "\"p\"") + "," + Out("global_cache_server", "\"gs\"") + "," +
                    Out("global_cache_pair", "\"gp\"") + "," + Out("zyld_nfs_setup", "true") + "," +
                    Out("zylvanta_site", "\"site\"") + "," + Out("workdir", "\"/w\"") + "," +
                    Out("container_path_remap", "\"r\"");
    if (!vpn) m += "," + Out("public_key", "\"ssh-rsa AAA\"") + "," + Out("private_key", "\"PRIV\"");
    return Outputs(m);
  };
  std::string docker = Outputs(Out("job_manager", "\"docker\"") + "," + Out("slurm_master_public_ip", "\"bad\"") + "," +
                               Out("docker_image", "\"img\"") + "," + Out("docker_host", "\"dh\"") + "," +
                               Out("docker_port", "2375.9") + "," + Out("disable_docker_privileged", "true") + "," +
                               Out("local_mount_paths", "\"/l\""));
  std::string lists = Out("slurm_master_public_ip", "[\"1.1.1.1\"]") + "," +
                      Out("slurm_master_private_ip", "[\"10.0.0.1\"]") + "," +
                      Out("slurm_worker_public_ip", "[\"2.2.2.2\",\"3.3.3.3\"]") + "," +
                      Out("slurm_master_public_dns", "[\"m.pub\"]") + "," + Out("slurm_worker_public_dns", "[\"w.pub\"]") +
                      "," + Out("slurm_master_private_dns", "[\"m.priv\"]") + "," +
                      Out("slurm_worker_private_ip", "[\"10.0.0.2\"]") + "," +
                      Out("slurm_worker_private_dns", "[\"w.priv\"]");
  std::vector<Case> cases = {
      {"init outside VPN: VPN-only keys skipped, key pair read", false, "init", initAll(false), "",
       [](auto& i, auto&, auto&, auto&, auto&, auto& p) {
         EXPECT_EQ(i.Server, "s1");
         EXPECT_EQ(i.VPCID, "vpc-1");
         EXPECT_EQ(i.PrivateSubnetCIDR, "10.1.0.0/24");
         EXPECT_EQ(i.MaxChCap, 12);
         EXPECT_EQ(i.ZylfsPort, "");
         EXPECT_EQ(i.JobID, "");
         EXPECT_EQ(i.Pair, "");
         EXPECT_EQ(i.Container, "");
         EXPECT_FALSE(i.ZyldNFSSetup);
         EXPECT_EQ(i.HybridOption, "o");
         EXPECT_EQ(p.SSHPubKey, "ssh-rsa AAA");
         EXPECT_EQ(p.SSHPrivateKey, "PRIV");
         EXPECT_EQ(i.Stdio.Error, "");
       }},
      {"init in VPN mode: subnet keys skipped, no key pair needed", true, "init", initAll(true), "",
       [](auto& i, auto&, auto&, auto&, auto&, auto& p) {
         EXPECT_EQ(i.VPCID, "");
         EXPECT_EQ(i.ZylfsPort, "2049");
         EXPECT_EQ(i.Pair, "p");
         EXPECT_EQ(i.GlobalCachePair, "gp");
         EXPECT_EQ(i.Container, "ctr");
         EXPECT_TRUE(i.ZyldNFSSetup);
         EXPECT_EQ(i.Workdir, "/w");
         EXPECT_EQ(p.SSHPubKey, "");
       }},
      {"init outside VPN without the key pair", false, "init",
       initAll(true), "no output public_key",
       [](auto& i, auto&, auto&, auto&, auto&, auto&) {
         EXPECT_EQ(i.Stdio.Error, "value failed for public_key no output public_key");
       }},
      {"init: the walk stops at the first missing output", false, "init",
       Outputs(Out("server", "\"s\"") + "," + Out("customer", "\"acme\"") + "," + Out("cache_dir", "\"/c\"") + "," +
               Out("remote_repo_path", "\"/never\"")),
       "no output qserver", [](auto& i, auto&, auto&, auto&, auto&, auto&) {
         EXPECT_EQ(i.Server, "s");
         EXPECT_EQ(i.Customer, "");
         EXPECT_TRUE(i.Stdio.Error.ends_with("value failed for : no output qserver")) << i.Stdio.Error;
       }},
      {"init: not JSON", false, "init", "oops {", "invalid json output: \noops {",
       [](auto& i, auto&, auto&, auto&, auto&, auto&) { EXPECT_EQ(i.Server, "before"); }},
      {"init: first value only, trailing text ignored", true, "init", initAll(true) + " trailing {", "",
       [](auto& i, auto&, auto&, auto&, auto&, auto&) { EXPECT_EQ(i.Server, "s1"); }},
      {"apply: docker reads the container members, skips node lists", false, "apply", docker, "",
       [](auto&, auto& c, auto&, auto&, auto&, auto&) {
         EXPECT_EQ(c.JobManager, "docker");
         EXPECT_TRUE(c.Nodes.MasterPublicIP.empty());
         EXPECT_EQ(c.DockerImage, "img");
         EXPECT_EQ(c.DockerPort, 2375);
         EXPECT_TRUE(c.DisableDockerPrivileged);
         EXPECT_EQ(c.LocalMountPaths, "/l");
       }},
      {"apply: slurm reads all eight lists", false, "apply", Outputs(Out("job_manager", "\"slurm\"") + "," + lists), "",
       [](auto&, auto& c, auto&, auto&, auto&, auto&) {
         EXPECT_EQ(c.Nodes.WorkerPublicIP, (std::vector<std::string>{"2.2.2.2", "3.3.3.3"}));
         EXPECT_EQ(c.Nodes.MasterPrivateDNS, (std::vector<std::string>{"m.priv"}));
         EXPECT_EQ(c.Nodes.WorkerPrivateDNS, (std::vector<std::string>{"w.priv"}));
       }},
      {"apply: pcluster reads only the master addresses", false, "apply",
       Outputs(Out("job_manager", "\"pcluster\"") + "," + lists), "", [](auto&, auto& c, auto&, auto&, auto&, auto&) {
         EXPECT_EQ(c.Nodes.MasterPublicIP, (std::vector<std::string>{"1.1.1.1"}));
         EXPECT_EQ(c.Nodes.MasterPrivateIP, (std::vector<std::string>{"10.0.0.1"}));
         EXPECT_TRUE(c.Nodes.WorkerPublicIP.empty());
         EXPECT_TRUE(c.Nodes.WorkerPrivateIP.empty());
       }},
      {"apply: empty job manager reads only the worker private lists", false, "apply",
       Outputs(Out("job_manager", "\"\"") + "," + lists), "", [](auto&, auto& c, auto&, auto&, auto&, auto&) {
         EXPECT_TRUE(c.Nodes.MasterPublicIP.empty());
         EXPECT_EQ(c.Nodes.WorkerPrivateIP, (std::vector<std::string>{"10.0.0.2"}));
         EXPECT_EQ(c.Nodes.WorkerPrivateDNS, (std::vector<std::string>{"w.priv"}));
       }},
      {"apply: a list element that is no text keeps those before it", false, "apply",
       Outputs(Out("job_manager", "\"ssh\"") + "," + Out("slurm_master_public_ip", "[\"a\",7,\"c\"]")),
       "list element is not a text in output slurm_master_public_ip", [](auto&, auto& c, auto&, auto&, auto&, auto&) {
         EXPECT_EQ(c.Nodes.MasterPublicIP, (std::vector<std::string>{"a", "", ""}));
       }},
      {"apply: without job_manager", false, "apply", Outputs(Out("docker_image", "\"x\"")),
       "invalid json output: \n" + Outputs(Out("docker_image", "\"x\"")),
       [](auto&, auto& c, auto&, auto&, auto&, auto&) {
         EXPECT_EQ(c.DockerImage, "");
         EXPECT_EQ(c.Stdio.Stdout, "passed");
       }},
      {"apply: docker port as a decimal text", false, "apply",
       Outputs(Out("job_manager", "\"docker\"") + "," + Out("docker_image", "\"i\"") + "," + Out("docker_host", "\"h\"") +
               "," + Out("docker_port", "\"-12.9\"") + "," + Out("disable_docker_privileged", "false") + "," +
               Out("local_mount_paths", "\"/l\"")),
       "", [](auto&, auto& c, auto&, auto&, auto&, auto&) { EXPECT_EQ(c.DockerPort, -12); }},
      {"backup", false, "backup", Outputs(Out("kms_key", "\"arn:kms:1\"")), "",
       [](auto&, auto&, auto& b, auto&, auto&, auto&) { EXPECT_EQ(b.KMSKey, "arn:kms:1"); }},
      {"backup: null value", false, "backup", Outputs(Out("kms_key", "null")), "null value in output kms_key",
       [](auto&, auto&, auto& b, auto&, auto&, auto&) { EXPECT_EQ(b.KMSKey, ""); }},
      {"backup: output without a value member", false, "backup", Outputs("\"kms_key\":{\"v\":1}"),
       "no value in output kms_key", [](auto&, auto&, auto&, auto&, auto&, auto&) {}},
      {"image in VPN mode", true, "image",
       Outputs(Out("container", "\"c\"") + "," + Out("registry_server", "\"r\"") + "," + Out("server_image", "\"s\"") +
               "," + Out("exclude_mount_paths", "\"/x\"") + "," + Out("client_hosts", "\"h\"") + "," +
               Out("boostmode", "true") + "," + Out("runtime_container", "\"rc\"") + "," +
               Out("zyld_nfs_setup", "true")),
       "", [](auto&, auto&, auto&, auto& im, auto&, auto&) {
         EXPECT_EQ(im.Container, "c");
         EXPECT_EQ(im.ExcludeMountPaths, "/x");
         EXPECT_TRUE(im.BoostMode);
         EXPECT_TRUE(im.ZyldNFSSetup);
         EXPECT_EQ(im.RuntimeContainer, "rc");
       }},
      {"image: a boolean given as text", true, "image",
       Outputs(Out("container", "\"c\"") + "," + Out("registry_server", "\"r\"") + "," + Out("server_image", "\"s\"") +
               "," + Out("exclude_mount_paths", "\"/x\"") + "," + Out("client_hosts", "\"h\"") + "," +
               Out("boostmode", "\"true\"")),
       "value is not a boolean in output boostmode", [](auto&, auto&, auto&, auto& im, auto&, auto&) {
         EXPECT_FALSE(im.BoostMode);
         EXPECT_EQ(im.ClientHosts, "h");
       }},
      {"hub in VPN mode", true, "hub",
       Outputs(Out("server", "\"hub1\"") + "," + Out("pair", "\"p\"") + "," + Out("global_cache_pair", "\"gp\"") + "," +
               Out("global_cache_server", "\"gs\"") + "," + Out("stdout", "\"o\"") + "," + Out("stderr", "\"e\"")),
       "", [](auto&, auto&, auto&, auto&, auto& h, auto&) {
         EXPECT_EQ(h.Server, "hub1");
         EXPECT_EQ(h.GlobalCachePair, "gp");
         EXPECT_EQ(h.GlobalCacheServer, "gs");
         EXPECT_EQ(h.Stdout, "o");
         EXPECT_EQ(h.Stderr, "e");
       }},
      {"hub outside VPN: nothing read", false, "hub", "not json", "",
       [](auto&, auto&, auto&, auto&, auto& h, auto&) { EXPECT_EQ(h.Server, ""); }},
  };
  // Numbers: JSON numbers and decimal texts are cut toward zero; numbers
  // that are not finite or do not fit are refused.
  struct Num {
    std::string value;
    std::int64_t want;
    std::string err;
  } nums[] = {
      {"12", 12, ""},
      {"12.9", 12, ""},
      {"\"12\"", 12, ""},
      {"\"12.9\"", 12, ""},
      {"\"-3.5e1\"", -35, ""},
      {"9223372036854775807", INT64_MAX, ""},
      {"9223372036854775808", 0, "number out of range in output max_ch_cap"},
      {"1e300", 0, "number out of range in output max_ch_cap"},
      // Not a JSON number the decoder can hold: the whole output is refused.
      {"1e400", 99, "invalid json output"},
      {"\"1e400\"", 0, "number out of range in output max_ch_cap"},
      {"\"NaN\"", 0, "value is not a decimal number in output max_ch_cap"},
      {"\"Inf\"", 0, "value is not a decimal number in output max_ch_cap"},
      {"\"0x10\"", 0, "value is not a decimal number in output max_ch_cap"},
      {"\" 12\"", 0, "value is not a decimal number in output max_ch_cap"},
      {"\"\"", 0, "value is not a decimal number in output max_ch_cap"},
      {"true", 0, "value is not a number in output max_ch_cap"},
  };
  for (const auto& n : nums) {
    std::string bytes = Outputs(Out("server", "\"s\"") + "," + Out("qserver", "\"q\"") + "," +
                                Out("zylfs_server", "\"z\"") + "," + Out("zylfs_port", "\"1\"") + "," +
                                Out("zylfs_mountport", "\"2\"") + "," + Out("tunnel_server", "\"t\"") + "," +
                                Out("max_ch_cap", n.value));
    std::string err = n.err.empty() ? "no output customer_id" : n.err;
    if (err == "invalid json output") err = "invalid json output: \n" + bytes;
    cases.push_back({"max_ch_cap " + n.value, true, "init", bytes, err,
                     [n](auto& i, auto&, auto&, auto&, auto&, auto&) { EXPECT_EQ(i.MaxChCap, n.want) << n.value; }});
  }

  zlog::Capture quiet([](std::string_view) {});
  for (const auto& c : cases) {
    model::Infra infra;
    infra.Server = "before";
    infra.MaxChCap = 99;
    model::Compute compute;
    model::Backup backup;
    model::Image image;
    model::Hub hub;
    model::Project proj;
    PhaseRecord rec;
    if (c.phase == "init") rec.infra = &infra;
    if (c.phase == "apply") rec.compute = &compute;
    if (c.phase == "backup") rec.backup = &backup;
    if (c.phase == "image") rec.image = &image;
    if (c.phase == "hub") rec.hub = &hub;
    auto err = project::parseTerraOutput(c.vpn, c.phase, c.bytes, "passed", rec, &proj);
    EXPECT_EQ(err.text(), c.wantErr) << c.name;
    if (!c.wantErr.empty() && !c.wantErr.starts_with("invalid json") && rec.stdio()) {
      EXPECT_TRUE(rec.stdio()->Error.ends_with(c.wantErr)) << c.name << ": " << rec.stdio()->Error;
    }
    if (rec.stdio()) {
      EXPECT_EQ(rec.stdio()->Stdout, "passed") << c.name;
    }
    c.check(infra, compute, backup, image, hub, proj);
  }
}

TEST(ParseTerraOutput, UnreadableOutputIsRedactedBeforeItIsLoggedOrReturned) {
  std::vector<std::string> lines;
  zlog::Capture cap([&](std::string_view l) { lines.emplace_back(l); });
  std::string pem = "-----BEGIN OPENSSH PRIVATE KEY-----\\nb3BlbnNzaC1rZXk\\n-----END OPENSSH PRIVATE KEY-----";
  std::string bytes = "{\"private_key\":{\"value\":\"" + pem + "\"},\"note\":{\"value\":\"x\"}";  // unterminated
  model::Infra infra;
  auto err = project::parseTerraOutput(false, "init", bytes, "", PhaseRecord{.infra = &infra});
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.text().starts_with("invalid json output: \n")) << err.text();
  for (const auto& t : std::vector<std::string>{err.text(), lines.empty() ? "" : lines.back()}) {
    EXPECT_EQ(t.find("b3BlbnNzaC1rZXk"), std::string::npos) << t;
    EXPECT_NE(t.find("[redacted]"), std::string::npos) << t;
  }
}

TEST(Redact, SecretsGoKeysAndOtherTextStay) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {R"({"cloud":{"id":"AKIA1","key":"s3cr3t"},"name":"p1"})", R"({"cloud":{"id":"AKIA1","key":"[redacted]"},"name":"p1"})"},
      {R"({"ssh_private_key" : "LS0tLS1CRUdJTiBPUEVOU1NIIFBSSVZBVEUgS0VZLS0tLS0K"})",
       R"({"ssh_private_key" : "[redacted]"})"},
      {R"(x "Private_Key": {"value": "abc", "sensitive": true} y)", R"(x "Private_Key": "[redacted]" y)"},
      {R"({"password":"unterminated)", R"({"password":"[redacted]")"},
      {"a -----BEGIN RSA PRIVATE KEY-----\nMIIE\n-----END RSA PRIVATE KEY----- b", "a [redacted] b"},
      {"cut -----BEGIN PRIVATE KEY-----\nMIIE", "cut [redacted]"},
      {"a -----BEGIN EC PRIVATE KEY-----\nA\n-----END EC PRIVATE KEY----- b -----BEGIN PRIVATE KEY-----\nB\n"
       "-----END PRIVATE KEY----- c",
       "a [redacted] b [redacted] c"},
      // A BEGIN line further back than a key type can reach opens no block.
      {"-----BEGIN " + std::string(60, 'x') + " PRIVATE KEY-----\nA\n-----END-----",
       "-----BEGIN " + std::string(60, 'x') + " [redacted]"},
      {"blob LS0tLS1CRUdJTiBSU0EgUFJJVkFURSBLRVktLS0tLQo= end", "blob [redacted] end"},
      {"TF_VAR_cloud_key=abc123 next", "TF_VAR_cloud_key=[redacted] next"},
      {R"({"kms_key":"arn:1","server":"s","public_key":"ssh-rsa AAA"})", R"({"kms_key":"arn:1","server":"s","public_key":"ssh-rsa AAA"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(project::Redact(c.in), c.out) << c.in;
}

TEST(Runner, EnvironmentEntriesInOrderReplacingInherited) {
  settings::Infra s{.Root = "/data/", .Provider = "aws", .Siteid = "site7"};
  model::User u;
  u.Email = "d.ev-o.ps@example.com";
  model::CloudKey k;
  k.CloudProvider.Provider = "azure";
  k.ID = "id1";
  k.Key = "key1";
  k.SubscriptionID = "sub1";
  auto env = project::ScriptEnv(s, {"PATH=/bin", "TF_VAR_cloud_key=old", "", "HOME=/h", "ZYLVANTA_SITE=old"}, "eu-1", u,
                                k);
  EXPECT_EQ(env, (std::vector<std::string>{
                     "PATH=/bin", "HOME=/h", "TF_VAR_cloud_id=id1", "TF_VAR_cloud_key=key1", "TF_VAR_userkey=false",
                     "TF_VAR_subscription_id=sub1", "TF_VAR_tenant_id=", "ZYLVANTA_SITE=site7",
                     "TF_VAR_terraformroot=/data/", "TF_VAR_terraformregion=eu-1", "TF_VAR_cloudkeyprovider=azure",
                     "TF_VAR_zylvanta_block_outbound=0",
                     "TF_VAR_zyllist={user_email=\"d.ev-o.ps@example.com\",user_email_sanitized=\"devops\","
                     "ZYLVANTA_SITE=\"site7\"}"}));
}

TEST(Runner, CredentialEntriesByAccountProvider) {
  std::vector<std::string> lines;
  zlog::Capture cap([&](std::string_view l) { lines.emplace_back(l); });
  struct Case {
    std::string account, server;
    bool userkey;
    std::array<std::string, 5> want;
    bool unsupported = false;
  } cases[] = {
      {"aws", "aws", false, {"TF_VAR_cloud_id=", "TF_VAR_cloud_key=", "TF_VAR_userkey=false", "", ""}},
      {"google", "aws", true, {"TF_VAR_cloud_id=i", "TF_VAR_cloud_key=k", "TF_VAR_userkey=true", "", ""}},
      {"zylvanta", "google", false, {"TF_VAR_cloud_id=", "TF_VAR_cloud_key={\"g\":1}", "TF_VAR_userkey=false", "", ""}},
      {"zylvanta", "local", false, {"", "", "TF_VAR_userkey=false", "", ""}},
      {"other", "aws", false, {"", "", "TF_VAR_userkey=false", "", ""}, true},
  };
  for (const auto& c : cases) {
    lines.clear();
    settings::Infra s{.Provider = c.server, .GCredential = "{\"g\":1}"};
    model::CloudKey k;
    k.CloudProvider.Provider = c.account;
    k.UserKey = c.userkey;
    if (c.account == "google") {
      k.ID = "i";
      k.Key = "k";
    }
    EXPECT_EQ(project::getCustomerKeyString(s, k), c.want) << c.account << "/" << c.server;
    EXPECT_EQ(lines.size() == 1 && lines[0].find("Unsupported Provider") != std::string::npos, c.unsupported)
        << c.account;
  }
}

TEST(Runner, NoEmailGivesNonameAndShortAddressesStayShort) {
  settings::Infra s{.Siteid = "x"};
  model::CloudKey k;
  auto zyllist = [&](const std::string& email) {
    model::User u;
    u.Email = email;
    auto env = project::ScriptEnv(s, {}, "", u, k);
    return env.back();
  };
  EXPECT_EQ(zyllist(""), "TF_VAR_zyllist={user_email=\"noname\",user_email_sanitized=\"noname\",ZYLVANTA_SITE=\"x\"}");
  EXPECT_EQ(zyllist("a.b@c"), "TF_VAR_zyllist={user_email=\"a.b@c\",user_email_sanitized=\"abc\",ZYLVANTA_SITE=\"x\"}");
}

TEST(Runner, VariablesFileIsIndentedNewAndPrivate) {
  EXPECT_EQ(project::IndentJSON(R"({"a":1,"b":{"c":[1,"x,{y}:"],"d":{},"e":[]}})"),
            "{\n \"a\": 1,\n \"b\": {\n  \"c\": [\n   1,\n   \"x,{y}:\"\n  ],\n  \"d\": {},\n  \"e\": []\n }\n}");
  auto [path, st] = project::jsonDataToFile("{}");
  ASSERT_EQ(st.Error, "");
  project::TempFile f(path);
  EXPECT_TRUE(path.starts_with("/tmp/") && path.ends_with("tfvars.json") && path.size() == 5 + 24 + 11) << path;
  struct stat sb{};
  ASSERT_EQ(::lstat(path.c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
  f.Remove();
  EXPECT_NE(::access(path.c_str(), F_OK), 0);
}

TEST(Runner, ChecksOnRequestValues) {
  struct Case {
    std::string value;
    bool nameOk, emailOk;
  } cases[] = {
      {"proj-1", true, true},
      {"dev.ops@example.com", true, true},
      {"", false, true},
      {"a/b", false, true},
      {"..", false, true},
      {".", false, true},
      {"a..b", false, true},
      {"-rmcache", false, true},
      {std::string("a\0b", 3), false, false},
      {"a\nb", false, false},
      {"a\rb", false, false},
      {std::string(129, 'a'), false, true},
      {std::string(257, 'a'), false, false},
      {"x\"@y", true, false},
      {"x\\@y", true, false},
      {"${file(\"/etc/shadow\")}", false, false},
      {"%{ for x in y }", true, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(project::CheckName("project name", c.value).empty(), c.nameOk) << c.value;
    EXPECT_EQ(project::CheckEmail(c.value).empty(), c.emailOk) << c.value;
  }
  EXPECT_EQ(project::CheckUserId(""), "");
  EXPECT_NE(project::CheckUserId("../x"), "");
  // "." as a user id or project name is the folder of all of them.
  EXPECT_NE(project::CheckUserId("."), "");
}

TEST(Runner, RequestValuesInTheLoggedCommandLineCannotStartALine) {
  std::vector<std::string> lines;
  zlog::Capture cap([&](std::string_view l) { lines.emplace_back(l); });
  settings::Infra s;
  // An upload setting as a request can carry it: a line end, then text
  // that reads like a log line of its own.
  auto st = project::RunScript(
      s, {"/bin/true", "aws", "upload", "u-1", "p1", "a\n2026/12/15 07:00:00 Executing... [forged]", "t\tx\x01"},
      {"PATH=/usr/bin:/bin"});
  EXPECT_EQ(st.Error, "");
  ASSERT_FALSE(lines.empty());
  const std::string& exec = lines.front();
  EXPECT_NE(exec.find("Executing... [/bin/true aws upload u-1 p1 a\\n2026/12/15 07:00:00 Executing... [forged] "
                      "t\\tx\\x01]"),
            std::string::npos)
      << exec;
  EXPECT_EQ(exec.find('\n'), exec.size() - 1) << exec;
}

TEST(Multipart, SplitsPartsAndRefusesMalformedBodies) {
  auto b = project::FormBoundary("multipart/form-data; boundary=\"xyz\"");
  ASSERT_TRUE(b);
  EXPECT_EQ(*b, "xyz");
  EXPECT_FALSE(project::FormBoundary("application/json"));
  EXPECT_FALSE(project::FormBoundary("multipart/form-data"));
  std::string body =
      "preamble\r\n--xyz\r\nContent-Disposition: form-data; name=\"metadata\"\r\n\r\n{\"a\":1}\r\n"
      "--xyz\r\nContent-Disposition: form-data; name=\"file\"; filename=\"d/x.log\"\r\nContent-Type: "
      "text/plain\r\n\r\nline1\r\n--xy\r\nline2\r\n--xyz--\r\n";
  auto parts = project::ParseMultipart(body, "xyz");
  ASSERT_TRUE(parts) << parts.error().text();
  ASSERT_EQ(parts->size(), 2u);
  EXPECT_EQ((*parts)[0].name, "metadata");
  EXPECT_FALSE((*parts)[0].filename);
  EXPECT_EQ((*parts)[0].data, "{\"a\":1}");
  EXPECT_EQ((*parts)[1].filename.value_or(""), "d/x.log");
  EXPECT_EQ((*parts)[1].data, "line1\r\n--xy\r\nline2");
  for (std::string bad : {std::string("--xyz\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nno end"),
                          std::string("no delimiter at all"),
                          std::string("--xyz\r\nContent-Disposition: form-data; name=\"a\"\r\n") + std::string(20000, 'h'),
                          std::string("--xyz\r\nbroken header\r\n\r\nv\r\n--xyz--")}) {
    EXPECT_FALSE(project::ParseMultipart(bad, "xyz")) << bad.substr(0, 60);
  }
}

}  // namespace

namespace {

TEST(Settings, GoogleCredentialsComeFromTheFileAndLeaveTheEnvironment) {
  std::string file = "/tmp/gcred-" + std::to_string(::getpid()) + ".json";
  std::ofstream(file) << "{\"type\":\"service_account\"}";
  struct Case {
    std::string name, provider;
    std::optional<std::string> credFile, tfVar;
    std::string wantCred, wantErr;
    bool unset;
  } cases[] = {
      {"file wins", "google", file, "{\"tf\":1}", "{\"type\":\"service_account\"}", "", true},
      {"variable without a file", "google", std::nullopt, "{\"tf\":1}", "{\"tf\":1}", "", true},
      {"unreadable file", "google", "/nonexistent/cred.json", std::nullopt, "",
       "Error reading GOOGLE_APPLICATION_CREDENTIALS file /nonexistent/cred.json: open /nonexistent/cred.json: no such "
       "file or directory\n",
       false},
      {"other provider keeps the environment", "aws", file, std::nullopt, "", "", false},
  };
  for (const auto& c : cases) {
    envstore::Unset("GOOGLE_APPLICATION_CREDENTIALS");
    envstore::Unset("TF_VAR_google_credentials");
    envstore::Set("GOOGLE_PROJECT", "proj");
    if (c.credFile) envstore::Set("GOOGLE_APPLICATION_CREDENTIALS", *c.credFile);
    if (c.tfVar) envstore::Set("TF_VAR_google_credentials", *c.tfVar);
    auto s = settings::FromConfig("/root/", c.provider, "ubuntu", true, 12, "site");
    if (!c.wantErr.empty()) {
      ASSERT_FALSE(s) << c.name;
      EXPECT_EQ(s.error().text(), c.wantErr) << c.name;
      continue;
    }
    ASSERT_TRUE(s) << c.name << ": " << s.error().text();
    EXPECT_EQ(s->GCredential, c.wantCred) << c.name;
    EXPECT_EQ(s->Root, "/root/");
    EXPECT_TRUE(s->VPN);
    EXPECT_EQ(s->Max_ch_cap, 12);
    EXPECT_EQ(!envstore::Lookup("GOOGLE_APPLICATION_CREDENTIALS") && !envstore::Lookup("GOOGLE_PROJECT"), c.unset)
        << c.name;
  }
  std::filesystem::remove(file);
}

}  // namespace
