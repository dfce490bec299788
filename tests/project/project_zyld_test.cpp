// The project API end to end: a real zyld in the control role, the local
// identity provider for tokens, and a fake terraform_infra.sh in the data
// root that records every run (argv, environment, the file it was handed)
// and answers from fixture files. Loopback ports are chosen at run time.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "pkg/util/subproc/subproc.h"
#include "tests/idpsupport/local_idp.h"
#include "tests/support/net.h"
#include "tests/support/zyld.h"

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

const std::string kAud = "https://zyld.test/api/v1";
const std::string kNs = "https://zyld.test";
const std::string kEmail = "dev.ops-1@example.com";

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

std::vector<std::string> SplitNul(const std::string& s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    size_t j = s.find('\0', i);
    if (j == std::string::npos) j = s.size();
    out.push_back(s.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

// One run of the fake script as it recorded it.
struct ScriptRun {
  std::vector<std::string> argv;
  std::vector<std::string> env;
  std::optional<std::string> file, mode;
  std::string Env(const std::string& name) const {
    std::string v;
    for (const auto& e : env)
      if (e.starts_with(name + "=")) v = e.substr(name.size() + 1);
    return v;
  }
  bool HasEnv(const std::string& name) const {
    return std::any_of(env.begin(), env.end(), [&](const auto& e) { return e.starts_with(name + "="); });
  }
};

struct Reply {
  int code = 0;
  std::string body, contentType;
  json Json() const { return json::parse(body, nullptr, false); }
};

class ProjectZyld : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string t = (fs::temp_directory_path() / "zylproject_XXXXXX").string();
    char* made = ::mkdtemp(t.data());
    ASSERT_NE(made, nullptr) << t << ": " << std::strerror(errno);
    dir_ = made;
    root_ = dir_ + "/root/";
    fs::create_directories(root_ + "answers");
    fs::copy_file(FAKE_SCRIPT, root_ + "terraform_infra.sh");
    fs::permissions(root_ + "terraform_infra.sh", fs::perms::owner_all);
    tag_ = std::to_string(::getpid());
  }
  void TearDown() override {
    Stop();
    idp_.reset();
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  // zyld in the control role with the test's model and policy files:
  // outside VPN mode over plain HTTP with tokens from the local provider
  // (provider "aws"), or in VPN mode over TLS (provider "local").
  void Start(bool vpn) {
    std::string wd = dir_ + "/wd";
    fs::create_directories(wd);
    fs::copy_file(std::string(ZYL_SOURCE_DIR) + "/tests/project/auth_model.conf", wd + "/auth_model.conf");
    fs::copy_file(std::string(ZYL_SOURCE_DIR) + "/tests/project/policy.csv", wd + "/policy.csv");
    // Inherited entries that the script's own entries replace.
    std::vector<std::string> env = {"PATH=/usr/bin:/bin", "HOME=" + wd, "TF_VAR_cloud_key=inherited",
                                    "ZYLVANTA_SITE=inherited", "KEEP_ME=1"};
    std::vector<std::string> args = {"--control", "--root", root_, "--siteid", "site9"};
    std::string scheme = "http";
    if (vpn) {
      certs_ = MakeCerts();
      args.insert(args.end(), {"--VPN", "--cloud", "local", "--certdir", certs_});
      scheme = "https";
    } else {
      idp_ = idpsupport::LocalIdp::Start(ZYLIDP_BIN, dir_ + "/idp");
      ASSERT_TRUE(idp_);
      for (auto& e : idp_->EnvFor(kAud, kNs)) env.push_back(e);
      args.insert(args.end(), {"--cloud", "aws"});
    }
    baseEnv_ = env;
    zyld_ = std::make_unique<testsupport::Zyld>(testsupport::ZyldOptions{
        .bin = ZYLD_BIN, .args = args, .env = env, .dir = wd, .bound = std::chrono::seconds(15)});
    ASSERT_TRUE(zyld_->serving()) << "zyld did not come up:\n" << Log();
    base_ = scheme + "://127.0.0.1:" + std::to_string(zyld_->port());
  }

  void Stop() { zyld_.reset(); }

  // What the running zyld wrote so far.
  std::string Log() { return zyld_ ? zyld_->Log() : ""; }

  std::string MakeCerts() {
    std::string certdir = dir_ + "/certs/";
    fs::create_directories(certdir);
    auto o = subproc::Run(
        {.argv = {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                  "-days", "2", "-subj", "/CN=localhost", "-addext", "subjectAltName=IP:127.0.0.1", "-keyout",
                  certdir + "new.key", "-out", certdir + "new.crt"},
         .env = std::vector<std::string>{"PATH=/usr/bin:/bin"}});
    EXPECT_TRUE(o.status.ok()) << o.err;
    return certdir;
  }

  // A token of the local provider with the roles and e-mail claim.
  std::string Token(json roles, const std::string& email = kEmail, const std::string& sub = "auth0|u-42") {
    auto o = idp_->Valid(kAud);
    o.sub = sub;
    o.claims[kNs + "/roles"] = std::move(roles);
    o.claims[kNs + "/email"] = email;
    return "Bearer " + idp_->Mint(o);
  }

  // One request with curl (30 s at most).
  Reply Call(const std::string& method, const std::string& target, const std::string& auth, const std::string& body,
             std::vector<std::string> headers = {}) {
    std::string bodyFile = dir_ + "/req.body", out = dir_ + "/resp.body";
    std::ofstream(bodyFile, std::ios::binary) << body;
    std::vector<std::string> argv = {"curl", "-sS", "--max-time", "30", "-X", method, "-o", out,
                                     "-w", "%{http_code} %{content_type}", "--data-binary", "@" + bodyFile};
    if (!certs_.empty()) argv.insert(argv.end(), {"--cacert", certs_ + "new.crt"});
    if (!auth.empty()) headers.push_back("Authorization: " + auth);
    for (const auto& h : headers) argv.insert(argv.end(), {"-H", h});
    argv.push_back(base_ + "/api/v1/project" + target);
    fs::remove(out);
    auto o = subproc::Run({.argv = argv, .env = std::vector<std::string>{"PATH=/usr/bin:/bin"}});
    Reply r;
    r.code = std::atoi(o.out.c_str());
    size_t sp = o.out.find(' ');
    if (sp != std::string::npos) r.contentType = o.out.substr(sp + 1);
    r.body = ReadAll(out);
    return r;
  }

  // A multipart body with the metadata field and a file part.
  static std::string Form(const std::string& metadata, const std::optional<std::string>& filename,
                          const std::string& content) {
    std::string b = "--BOUNDARY\r\nContent-Disposition: form-data; name=\"metadata\"\r\n\r\n" + metadata + "\r\n";
    if (filename)
      b += "--BOUNDARY\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + *filename +
           "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + content + "\r\n";
    return b + "--BOUNDARY--\r\n";
  }
  static std::vector<std::string> FormHeader() { return {"Content-Type: multipart/form-data; boundary=BOUNDARY"}; }

  void Answer(const std::string& key, const std::string& out, const std::string& err = "", int code = 0) {
    std::ofstream(root_ + "answers/" + key + ".out") << out;
    std::ofstream(root_ + "answers/" + key + ".err") << err;
    std::ofstream(root_ + "answers/" + key + ".code") << code;
  }
  void ClearAnswers() {
    fs::remove_all(root_ + "answers");
    fs::create_directories(root_ + "answers");
  }

  // The runs recorded since the last call, in order.
  std::vector<ScriptRun> Runs() {
    std::vector<ScriptRun> runs;
    if (!fs::exists(root_ + "calls")) return runs;
    std::vector<fs::path> dirs;
    for (const auto& e : fs::directory_iterator(root_ + "calls")) dirs.push_back(e.path());
    std::sort(dirs.begin(), dirs.end());
    for (const auto& d : dirs) {
      ScriptRun r;
      r.argv = SplitNul(ReadAll(d / "argv"));
      r.env = SplitNul(ReadAll(d / "env"));
      if (fs::exists(d / "file")) r.file = ReadAll(d / "file");
      if (fs::exists(d / "mode")) r.mode = ReadAll(d / "mode");
      runs.push_back(std::move(r));
    }
    fs::remove_all(root_ + "calls");
    return runs;
  }

  std::vector<std::string> Argv(std::vector<std::string> rest) {
    rest.insert(rest.begin(), root_ + "terraform_infra.sh");
    return rest;
  }

  std::string dir_, root_, base_, certs_, tag_;
  std::vector<std::string> baseEnv_;
  std::unique_ptr<idpsupport::LocalIdp> idp_;
  std::unique_ptr<testsupport::Zyld> zyld_;
};

std::string Outputs(const json& values) {
  json o = json::object();
  for (auto& [k, v] : values.items()) o[k] = {{"value", v}, {"sensitive", false}};
  return o.dump();
}

const json kInitOutputs = {
    {"server", "srv.example"},   {"qserver", "q"},       {"zylfs_server", "zfs"},   {"tunnel_server", "tun"},
    {"vpc_id", "vpc-9"},         {"public_subnet_cidr", "10.0.0.0/24"},             {"private_subnet_cidr", "10.1.0.0/24"},
    {"max_ch_cap", "16"},        {"customer_id", "c-1"}, {"customer", "acme"},      {"vm_user", "ubuntu"},
    {"cache_dir", "/cache"},     {"region", "eu-1"},     {"remote_repo_path", "/repo"}, {"cloud_ssh_port", "22"},
    {"hybrid_mount_paths", "/h"}, {"hybrid_mount_paths_exclude", "/x"},          {"hybrid_option", "o"},
    {"public_key", "ssh-ed25519 AAAA"}, {"private_key", "-----BEGIN OPENSSH PRIVATE KEY-----\nb3Blbg\n-----END OPENSSH PRIVATE KEY-----\n"}};

TEST_F(ProjectZyld, EveryRouteOutsideVpnRunsTheScriptWithItsArgumentsAndEnvironment) {
  ASSERT_NO_FATAL_FAILURE(Start(false));
  std::string op = Token({"operator"});
  const std::string cloud = R"({"cloud_provider":{"provider":"aws"},"id":"AKIA-ID","key":"AKIA-SECRET"})";

  // projectCloud and projectHub run nothing outside VPN mode.
  auto r = Call("GET", "/projectCloud", op, R"({"image":{"container":"c","server_image":"si","client_hosts":"h"}})");
  ASSERT_EQ(r.code, 200) << r.body << Log();
  EXPECT_EQ(r.contentType, "application/json");
  EXPECT_EQ(r.body,
            R"({"provider":"aws","vpn":false,"max_ch_cap":10,"image":{"container":"","runtime_container":"",)"
            R"("registry_server":"","server_image":"si","boostmode":false,"zyld_nfs_setup":false},)"
            R"("buildversion":"2.0.3","stdio":{}})");
  r = Call("POST", "/projectHub", op, R"({"name":"h","cloud_user":"cu","server":"s","pair":"p","action":"a"})");
  EXPECT_EQ(r.code, 200);
  EXPECT_EQ(r.body, R"({"name":"h","cloud_user":"cu","action":"a","stdout":"","stderr":""})");
  EXPECT_TRUE(Runs().empty());

  // projectInit: config with the variables file, init, output INFRA.
  Answer("init", "init done\n", "init warnings\n");
  Answer("output.INFRA", Outputs(kInitOutputs));
  r = Call("POST", "/projectInit", op, R"({"cloud":)" + cloud + R"(,"infra":{"name":"p1","region":"eu-1"}})");
  ASSERT_EQ(r.code, 200) << r.body;
  auto infra = r.Json()["infra"];
  EXPECT_EQ(infra["server"], "srv.example");
  EXPECT_EQ(infra["email_id"], kEmail);
  EXPECT_EQ(infra["max_ch_cap"], 16);
  EXPECT_EQ(infra["vpc_id"], "vpc-9");
  EXPECT_EQ(infra["stdio"], json({{"stdout", "init done\ninit warnings\n"}, {"stderr", "init warnings\n"}}));
  EXPECT_EQ(r.body.find("PRIVATE KEY"), std::string::npos);  // the key pair is neither answered nor kept
  auto runs = Runs();
  ASSERT_EQ(runs.size(), 3u);
  ASSERT_EQ(runs[0].argv.size(), 7u);
  std::string varsPath = runs[0].argv[6];
  EXPECT_EQ(runs[0].argv, Argv({"aws", "config", "u-42", "p1", "-user", varsPath}));
  EXPECT_TRUE(varsPath.starts_with("/tmp/") && varsPath.ends_with("tfvars.json")) << varsPath;
  EXPECT_FALSE(fs::exists(varsPath));
  EXPECT_EQ(runs[0].mode.value_or(""), "600\n");
  ASSERT_TRUE(runs[0].file);
  EXPECT_TRUE(runs[0].file->starts_with("{\n \"id\": \"00000000-0000-0000-0000-000000000000\",\n \"name\": \"p1\",\n"))
      << *runs[0].file;
  EXPECT_NE(runs[0].file->find("\n \"email_id\": \"" + kEmail + "\",\n"), std::string::npos) << *runs[0].file;
  EXPECT_NE(runs[0].file->find("\n \"stdio\": {},\n"), std::string::npos) << *runs[0].file;
  // The environment: the server's own (replaced names gone from their
  // place), then the run's entries in order.
  std::vector<std::string> wantEnv;
  for (const auto& e : baseEnv_)
    if (!e.starts_with("TF_VAR_cloud_key=") && !e.starts_with("ZYLVANTA_SITE=")) wantEnv.push_back(e);
  for (const std::string& e : std::vector<std::string>{"TF_VAR_cloud_id=AKIA-ID", "TF_VAR_cloud_key=AKIA-SECRET", "TF_VAR_userkey=false", "ZYLVANTA_SITE=site9",
        "TF_VAR_terraformroot=" + root_, std::string("TF_VAR_terraformregion=eu-1"), "TF_VAR_cloudkeyprovider=aws",
        "TF_VAR_zylvanta_block_outbound=0",
        "TF_VAR_zyllist={user_email=\"" + kEmail + "\",user_email_sanitized=\"devops\",ZYLVANTA_SITE=\"site9\"}"})
    wantEnv.push_back(e);
  EXPECT_EQ(runs[0].env, wantEnv);
  EXPECT_EQ(runs[1].argv, Argv({"aws", "init", "u-42", "p1"}));
  EXPECT_EQ(runs[2].argv, Argv({"aws", "output", "u-42", "p1", "INFRA"}));
  EXPECT_EQ(runs[2].Env("TF_VAR_terraformregion"), "");

  // projectVars: one vars run with the variables file, answered as a Stdio.
  Answer("vars", "vars ok\n");
  r = Call("POST", "/projectVars", op, R"({"cloud":)" + cloud + R"(,"infra":{"name":"p1","region":"eu-2"}})");
  EXPECT_EQ(r.code, 200) << r.body;
  EXPECT_EQ(r.body, R"({"stdout":"vars ok\n"})");
  runs = Runs();
  ASSERT_EQ(runs.size(), 1u);
  ASSERT_EQ(runs[0].argv.size(), 7u);
  EXPECT_EQ(runs[0].argv, Argv({"aws", "vars", "u-42", "p1", "-vars", runs[0].argv[6]}));
  EXPECT_EQ(runs[0].mode.value_or(""), "600\n");
  EXPECT_NE(runs[0].file.value_or("").find("\"region\": \"eu-2\""), std::string::npos);
  EXPECT_FALSE(fs::exists(runs[0].argv[6]));
  EXPECT_EQ(runs[0].Env("TF_VAR_terraformregion"), "eu-2");

  // projectApply: check, both key files, the apply phase, output ALL.
  Answer("output.ALL", Outputs({{"job_manager", "docker"}, {"docker_image", "img"}, {"docker_host", "dh"},
                                {"docker_port", 2375}, {"disable_docker_privileged", true},
                                {"local_mount_paths", "/l"}}));
  r = Call("POST", "/projectApply", op,
           R"({"cloud":)" + cloud + R"(,"compute":{"name":"p1","region":"eu-1","ssh_public_key":"cHVibGlj",)"
           R"("ssh_private_key":"cHJpdmF0ZQ==","job_manager":"slurm"}})");
  ASSERT_EQ(r.code, 200) << r.body;
  auto compute = r.Json()["compute"];
  EXPECT_EQ(compute["job_manager"], "docker");
  EXPECT_EQ(compute["docker_port"], 2375);
  EXPECT_EQ(compute["local_mount_paths"], "/l");
  runs = Runs();
  ASSERT_EQ(runs.size(), 6u);
  EXPECT_EQ(runs[0].argv, Argv({"aws", "check", "u-42", "p1"}));
  ASSERT_EQ(runs[1].argv.size(), 7u);
  ASSERT_EQ(runs[2].argv.size(), 7u);
  ASSERT_EQ(runs[3].argv.size(), 7u);
  EXPECT_EQ(runs[1].argv, Argv({"aws", "config", "u-42", "p1", "-ssh_public", runs[1].argv[6]}));
  EXPECT_EQ(runs[1].file.value_or(""), "public");
  EXPECT_EQ(runs[2].argv, Argv({"aws", "config", "u-42", "p1", "-ssh_private", runs[2].argv[6]}));
  EXPECT_EQ(runs[2].file.value_or(""), "private");
  for (std::size_t i : {1uz, 2uz}) {
    EXPECT_TRUE(runs[i].argv[6].ends_with("tfvars")) << runs[i].argv[6];
    EXPECT_EQ(runs[i].mode.value_or(""), "600\n");
    EXPECT_FALSE(fs::exists(runs[i].argv[6]));
  }
  EXPECT_EQ(runs[3].argv, Argv({"aws", "config", "u-42", "p1", "-override", runs[3].argv[6]}));
  EXPECT_NE(runs[3].file.value_or("").find("\"ssh_public_key\": \"cHVibGlj\""), std::string::npos);
  EXPECT_EQ(runs[4].argv, Argv({"aws", "apply", "u-42", "p1"}));
  EXPECT_EQ(runs[5].argv, Argv({"aws", "output", "u-42", "p1", "ALL"}));

  // The two destroys.
  r = Call("POST", "/projectDeleteCluster?project=p1", op, cloud);
  EXPECT_EQ(r.code, 200);
  runs = Runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].argv, Argv({"aws", "destroycluster", "u-42", "p1"}));
  EXPECT_EQ(runs[0].Env("TF_VAR_cloud_id"), "AKIA-ID");
  r = Call("POST", "/projectDeleteInfra?project=p1&rmcache=True&rmworkdir=true", op, cloud);
  EXPECT_EQ(r.code, 200);
  runs = Runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].argv, Argv({"aws", "destroyinfra", "u-42", "p1", "-keepcache", "-rmworkdir"}));

  // Backup: twice, then output BACKUP; restore once.
  Answer("output.BACKUP", Outputs({{"kms_key", "arn:kms:new"}}));
  r = Call("POST", "/projectBackup", op, R"({"cloud":)" + cloud + R"(,"backup":{"name":"p1","kms_key":"arn:kms:1"}})");
  EXPECT_EQ(r.code, 200) << r.body;
  EXPECT_EQ(r.Json()["backup"]["kms_key"], "arn:kms:new");
  runs = Runs();
  ASSERT_EQ(runs.size(), 3u);
  EXPECT_EQ(runs[0].argv, Argv({"aws", "backup", "u-42", "p1", "arn:kms:1"}));
  EXPECT_EQ(runs[1].argv, Argv({"aws", "backup", "u-42", "p1"}));
  EXPECT_EQ(runs[2].argv, Argv({"aws", "output", "u-42", "p1", "BACKUP"}));
  r = Call("POST", "/projectRestore", op, R"({"cloud":)" + cloud + R"(,"backup":{"name":"p1","kms_key":"arn:kms:1"}})");
  EXPECT_EQ(r.code, 200);
  runs = Runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].argv, Argv({"aws", "restore", "u-42", "p1", "arn:kms:1"}));

  // Upload: the fifteen values in order.
  r = Call("POST", "/projectUpload", op,
           R"({"cloud":)" + cloud + R"(,"upload":{"name":"p1","dirs":["/a","/b"],"filter":["*.x","*.y"],)"
           R"("docker_image":"di","docker_host":"dh","docker_port":"99","cloud_user":"cu","cloud_group":"cg",)"
           R"("mount_paths":"/m","cache_dir":"/c","zylfs_server":"zs","zylfs_port":"1","zylfs_mountport":"2",)"
           R"("cloud_uid":1001,"cloud_gid":1002,"local_meta_only":true}})");
  EXPECT_EQ(r.code, 200) << r.body;
  runs = Runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].argv, Argv({"aws", "upload", "u-42", "p1", "/a,/b", "*.x^*.y", "di", "dh", "99", "cu", "/m", "/c",
                                "zs", "1001", "1002", "true", "1", "2", "cg"}));

  // projectOutput: the script's standard output verbatim.
  Answer("output.SEL", "raw {output}\n");
  r = Call("GET", "/projectOutput?project=p1&output=SEL", op, cloud);
  EXPECT_EQ(r.code, 200);
  EXPECT_EQ(r.contentType, "text/plain; charset=utf-8");
  EXPECT_EQ(r.body, "raw {output}\n");
  runs = Runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].argv, Argv({"aws", "output", "u-42", "p1", "SEL"}));

  // orvenq: the log saved under its last path element, then the orven run
  // with only ZYLVANTA_SITE added to the server's environment.
  std::string name = "client-" + tag_ + ".log";
  std::string saved = "/tmp/zylvanta-orven/" + name;
  fs::remove(saved);
  r = Call("POST", "/orvenq?cachesize=10G", op,
           Form(R"({"cloud":{"key":"AKIA-SECRET"},"compute":{"name":"p1"}})", "logs/dir/" + name, "line 1\nline 2\n"),
           FormHeader());
  EXPECT_EQ(r.code, 200) << r.body;
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(ReadAll(saved), "line 1\nline 2\n");
  EXPECT_FALSE(fs::exists("/tmp/" + name)) << "uploads stay out of /tmp itself";
  struct stat dst {};
  ASSERT_EQ(::lstat("/tmp/zylvanta-orven", &dst), 0);
  EXPECT_TRUE(S_ISDIR(dst.st_mode));
  EXPECT_EQ(dst.st_mode & 077, 0u);
  runs = Runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].argv, Argv({"aws", "orven", "u-42", "p1", "-logfile", saved, "-cachesize", "10G"}));
  // A second upload of the name replaces the first.
  r = Call("POST", "/orvenq?cachesize=10G", op, Form(R"({"compute":{"name":"p1"}})", name, "again\n"), FormHeader());
  EXPECT_EQ(r.code, 200) << r.body;
  EXPECT_EQ(ReadAll(saved), "again\n");
  (void)Runs();
  wantEnv.clear();
  for (const auto& e : baseEnv_)
    if (!e.starts_with("ZYLVANTA_SITE=")) wantEnv.push_back(e);
  wantEnv.push_back("ZYLVANTA_SITE=site9");
  EXPECT_EQ(runs[0].env, wantEnv);
  fs::remove(saved);

  // The account's secret never reaches the log.
  EXPECT_EQ(Log().find("AKIA-SECRET"), std::string::npos) << Log();
  EXPECT_NE(Log().find("Executing... [" + root_ + "terraform_infra.sh aws config u-42 p1 -user /tmp/"),
            std::string::npos)
      << Log();
}

TEST_F(ProjectZyld, VpnModeWithLocalProviderRunsImageAndHub) {
  ASSERT_NO_FATAL_FAILURE(Start(true));
  std::string user = R"(Bearer {"user_id":"u7","email":"a@b.c"})";
  Answer("image", Outputs({{"container", "ctr"}, {"registry_server", "reg"}, {"server_image", "img"},
                           {"exclude_mount_paths", "/ex"}, {"client_hosts", "hosts"}, {"boostmode", true},
                           {"runtime_container", "rt"}, {"zyld_nfs_setup", true}}));
  // No "Authorization" at all: the image route does not ask who is calling.
  auto r = Call("GET", "/projectCloud", "", "{}");
  ASSERT_EQ(r.code, 200) << r.body << Log();
  EXPECT_EQ(r.body,
            R"({"provider":"local","vpn":true,"max_ch_cap":10,"image":{"container":"ctr","runtime_container":"rt",)"
            R"("registry_server":"reg","server_image":"img","client_hosts":"hosts","exclude_mount_paths":"/ex",)"
            R"("boostmode":true,"zyld_nfs_setup":true},"buildversion":"2.0.3","stdio":{}})");
  auto runs = Runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].argv, Argv({"local", "image", "", "dummy", "dummy"}));
  EXPECT_EQ(runs[0].Env("TF_VAR_zyllist"), R"({user_email="noname",user_email_sanitized="noname",ZYLVANTA_SITE="site9"})");
  EXPECT_FALSE(runs[0].HasEnv("TF_VAR_cloud_id"));
  EXPECT_EQ(runs[0].Env("TF_VAR_userkey"), "false");

  Answer("hub", Outputs({{"server", "hub.example"}, {"pair", "pp"}, {"global_cache_pair", "gp"},
                         {"global_cache_server", "gs"}, {"stdout", "made"}, {"stderr", ""}}));
  r = Call("POST", "/projectHub", user, R"({"name":"h1","cloud_user":"cu","action":"create","global_cache":true})");
  ASSERT_EQ(r.code, 200) << r.body;
  EXPECT_EQ(r.body,
            R"({"name":"h1","cloud_user":"cu","action":"create","server":"hub.example","pair":"pp",)"
            R"("global_cache_pair":"gp","global_cache":true,"global_cache_server":"gs","stdout":"made","stderr":""})");
  runs = Runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].argv, Argv({"local", "hub", "u7", "cu-h1", "create", "true", "false"}));
  EXPECT_EQ(runs[0].Env("TF_VAR_zyllist"), R"({user_email="a@b.c",user_email_sanitized="abc",ZYLVANTA_SITE="site9"})");

  struct Case {
    std::string name, method, target, auth, body;
    int code;
    std::string answer;
  } cases[] = {
      {"hub without a user", "POST", "/projectHub", "", R"({"name":"h1","cloud_user":"cu"})", 500,
       R"({"name":"h1","cloud_user":"cu","stdout":"","stderr":"Failed to create Hub - error in extracting user )"
       R"(information. Error: Bearer token not in proper format\n"})"},
      {"hub with a bad body", "POST", "/projectHub", user, "{", 200, R"({"stdout":"","stderr":"Bad request"})"},
      {"backup", "POST", "/projectBackup", user, "{}", 400,
       R"({"cloud":{"cloud_provider":{"provider":"","vpn":false,"max_ch_cap":0,"image":{"container":"",)"
       R"("runtime_container":"","registry_server":"","server_image":"","boostmode":false,"zyld_nfs_setup":false},)"
       R"("buildversion":"","stdio":{}}},"backup":{"name":"","kms_key":"","stdio":{"error":"Backup not supported for )"
       R"(datacenter"}}})"},
      {"cloud without a body", "GET", "/projectCloud", "", "", 200, ""},
      {"hub user id that is a path", "POST", "/projectHub", R"(Bearer {"user_id":"../../etc","email":"a@b.c"})",
       R"({"name":"h1","cloud_user":"cu"})", 500, ""},
      {"hub project that is a path", "POST", "/projectHub", user, R"({"name":"/../x","cloud_user":".."})", 400, ""},
  };
  for (const auto& c : cases) {
    r = Call(c.method, c.target, c.auth, c.body);
    EXPECT_EQ(r.code, c.code) << c.name << ": " << r.body;
    if (!c.answer.empty()) {
      EXPECT_EQ(r.body, c.answer) << c.name;
    }
  }
  EXPECT_EQ(Call("GET", "/projectCloud", "", "").Json()["stdio"]["error"], "Bad request");
  EXPECT_TRUE(Runs().empty());
}

TEST_F(ProjectZyld, FailuresAnswerWithTheRunsOwnText) {
  ASSERT_NO_FATAL_FAILURE(Start(false));
  std::string op = Token({"operator"});
  const std::string cloud = R"({"cloud_provider":{"provider":"aws"}})";
  const std::string init = R"({"cloud":)" + cloud + R"(,"infra":{"name":"p1"}})";
  std::string key = "key-" + tag_;
  std::string b64key;
  {
    // base64 of the key text, as the record carries it.
    static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (size_t i = 0; i < key.size(); i += 3) {
      unsigned v = unsigned{static_cast<unsigned char>(key[i])} << 16;
      if (i + 1 < key.size()) v |= unsigned{static_cast<unsigned char>(key[i + 1])} << 8;
      if (i + 2 < key.size()) v |= static_cast<unsigned char>(key[i + 2]);
      b64key += t[(v >> 18) & 63];
      b64key += t[(v >> 12) & 63];
      b64key += i + 1 < key.size() ? t[(v >> 6) & 63] : '=';
      b64key += i + 2 < key.size() ? t[v & 63] : '=';
    }
  }
  const std::string apply = R"({"cloud":)" + cloud + R"(,"compute":{"name":"p1","ssh_public_key":")" + b64key + R"("}})";
  json noRegion = kInitOutputs;
  noRegion.erase("region");
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string method, target, auth, body;
    int code;
    std::function<void(const Reply&, const std::vector<ScriptRun>&)> check;
  } cases[] = {
      {"no token", [] {}, "POST", "/projectInit", "", init, 401,
       [](auto& r, auto& runs) {
         EXPECT_EQ(r.body, "Required authorization token not found\n");
         EXPECT_TRUE(runs.empty());
       }},
      {"role that may not init", [] {}, "POST", "/projectInit", Token({"viewer"}), init, 403,
       [](auto& r, auto& runs) {
         EXPECT_EQ(r.body, R"({"error":"forbidded access"})");
         EXPECT_TRUE(runs.empty());
       }},
      {"init exits non-zero", [&] { Answer("init", "half\n", "boom\n", 3); }, "POST", "/projectInit", op, init, 200,
       [](auto& r, auto& runs) {
         EXPECT_EQ(r.Json()["infra"]["stdio"], json({{"stdout", "half\n"}, {"stderr", "boom\n"}, {"error", "exit status 3"}}));
         EXPECT_EQ(runs.size(), 2u);  // config and init; no output step
       }},
      {"config exits non-zero", [&] { Answer("config", "", "bad vars\n", 1); }, "POST", "/projectInit", op, init, 200,
       [](auto& r, auto& runs) {
         EXPECT_EQ(r.Json()["infra"]["stdio"]["error"], "exit status 1");
         ASSERT_EQ(runs.size(), 1u);
         EXPECT_FALSE(fs::exists(runs[0].argv.back()));
       }},
      {"init output that is not JSON", [&] { Answer("output.INFRA", "not json"); }, "POST", "/projectInit", op, init,
       200,
       [](auto& r, auto&) {
         auto st = r.Json()["infra"]["stdio"];
         EXPECT_EQ(st["error"], "invalid json output: \nnot json");
         EXPECT_EQ(st["stderr"], "Failed to get output from Terraform");
       }},
      {"init output without region", [&] { Answer("output.INFRA", Outputs(noRegion)); }, "POST", "/projectInit", op,
       init, 200,
       [](auto& r, auto&) {
         auto in = r.Json()["infra"];
         EXPECT_EQ(in["stdio"]["error"], "no output region");
         EXPECT_EQ(in["customer"], "acme");
         EXPECT_FALSE(in.contains("remote_repo_path"));
       }},
      {"init output that fails to parse holds a private key",
       [&] { Answer("output.INFRA", R"({"private_key":{"value":"-----BEGIN RSA PRIVATE KEY-----\nSECRETBODY)"); },
       "POST", "/projectInit", op, init, 200,
       [&](auto& r, auto&) {
         EXPECT_EQ(r.body.find("SECRETBODY"), std::string::npos) << r.body;
         EXPECT_EQ(Log().find("SECRETBODY"), std::string::npos);
       }},
      {"apply whose check fails: the key file goes too", [&] { Answer("check", "", "no init\n", 1); }, "POST",
       "/projectApply", op, apply, 500,
       [&](auto& r, auto& runs) {
         EXPECT_EQ(r.Json()["compute"]["stdio"],
                   json({{"stderr", "no init\ninit had failed. Please run destroy_all first."}, {"error", "exit status 1"}}));
         EXPECT_EQ(runs.size(), 1u);
         for (const auto& e : fs::directory_iterator("/tmp"))
           if (e.path().string().ends_with("tfvars") && e.is_regular_file()) {
             EXPECT_NE(ReadAll(e.path()), key) << "key file left: " << e.path();
           }
       }},
      {"apply whose config -ssh fails", [&] { Answer("config", "", "", 2); }, "POST", "/projectApply", op, apply, 500,
       [](auto& r, auto& runs) {
         EXPECT_EQ(r.Json()["compute"]["stdio"], json({{"stderr", "config -ssh failed."}, {"error", "exit status 2"}}));
         ASSERT_EQ(runs.size(), 2u);
         EXPECT_FALSE(fs::exists(runs[1].argv.back()));
       }},
      {"apply phase fails: its own error is kept", [&] { Answer("apply", "", "quota\n", 2); }, "POST", "/projectApply",
       op, apply, 200,
       [](auto& r, auto&) {
         EXPECT_EQ(r.Json()["compute"]["stdio"], json({{"stderr", "quota\n"}, {"error", "exit status 2"}}));
       }},
      {"restore fails", [&] { Answer("restore", "", "", 4); }, "POST", "/projectRestore", op,
       R"({"backup":{"name":"p1"}})", 200,
       [](auto& r, auto&) { EXPECT_EQ(r.Json()["backup"]["stdio"]["error"], "restore failed: exit status 4"); }},
      {"backup fails", [&] { Answer("backup", "", "", 6); }, "POST", "/projectBackup", op, R"({"backup":{"name":"p1"}})",
       200,
       [](auto& r, auto& runs) {
         EXPECT_EQ(r.Json()["backup"]["stdio"]["error"], "backup failed: exit status 6");
         EXPECT_EQ(runs.size(), 1u);
       }},
      {"destroy cluster fails", [&] { Answer("destroycluster", "", "gone\n", 1); }, "POST",
       "/projectDeleteCluster?project=p1", op, cloud, 200,
       [](auto& r, auto&) {
         EXPECT_EQ(r.Json(), json({{"stderr", "gone\nFailed to destroy cluster"}, {"error", "exit status 1"}}));
       }},
      {"delete cluster without project", [] {}, "POST", "/projectDeleteCluster", op, cloud, 400,
       [](auto& r, auto& runs) {
         EXPECT_EQ(r.body, R"({"error":"Url Param 'project' is missing"})");
         EXPECT_TRUE(runs.empty());
       }},
      {"output fails", [&] { Answer("output.ALL", "partial", "", 5); }, "GET", "/projectOutput?project=p1&output=ALL",
       op, cloud, 400, [](auto& r, auto&) { EXPECT_EQ(r.body, R"({"error":"output failed: partial exit status 5"})"); }},
      {"output without selector", [] {}, "GET", "/projectOutput?project=p1", op, cloud, 400,
       [](auto& r, auto&) { EXPECT_EQ(r.body, R"({"error":"Url Param 'output' is missing"})"); }},
      {"vars run fails", [&] { Answer("vars", "", "nope\n", 7); }, "POST", "/projectVars", op, init, 400,
       [](auto& r, auto& runs) {
         EXPECT_EQ(r.body, R"({"stderr":"nope\n","error":"exit status 7"})");
         ASSERT_EQ(runs.size(), 1u);
         EXPECT_FALSE(fs::exists(runs[0].argv.back()));
       }},
      {"empty project name", [] {}, "POST", "/projectInit", op, R"({"infra":{"name":""}})", 400,
       [](auto& r, auto& runs) {
         EXPECT_EQ(r.Json()["infra"]["stdio"]["error"], "Project name empty");
         EXPECT_TRUE(runs.empty());
       }},
      {"body that does not decode", [] {}, "POST", "/projectUpload", op, R"({"upload":{"cloud_uid":"x"}})", 400,
       [](auto& r, auto&) { EXPECT_EQ(r.Json()["upload"]["stdio"]["error"], "Bad request"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClearAnswers();
    c.arrange();
    auto r = Call(c.method, c.target, c.auth, c.body);
    EXPECT_EQ(r.code, c.code) << r.body;
    c.check(r, Runs());
  }
}

TEST_F(ProjectZyld, UnsafeInputIsRefusedWithNothingRun) {
  ASSERT_NO_FATAL_FAILURE(Start(false));
  std::string op = Token({"operator"});
  std::string orvenName = "orven-" + tag_ + ".log";
  std::string planted = "/tmp/zylvanta-orven/" + orvenName;
  std::string victim = dir_ + "/victim";
  std::ofstream(victim) << "keep";
  auto init = [](const std::string& nameJson) { return R"({"infra":{"name":)" + nameJson + "}}"; };
  const std::string meta = R"({"compute":{"name":"p1"}})";
  struct Case {
    std::string name, method, target, auth, body;
    std::vector<std::string> headers;
    int code;
    std::string contains;
  } cases[] = {
      {"project name with a slash", "POST", "/projectInit", op, init(R"("a/b")"), {}, 400, "holds \\\"/\\\""},
      {"project name ..", "POST", "/projectInit", op, init(R"("..")"), {}, 400, "holds \\\"..\\\""},
      {"project name that is an option", "POST", "/projectApply", op, R"({"compute":{"name":"-rm"}})", {}, 400,
       "begins with"},
      {"project name with a line end", "POST", "/projectVars", op, init(R"("a\nb")"), {}, 400, "line end"},
      {"project name with NUL", "POST", "/projectUpload", op, R"({"upload":{"name":"a\u0000b"}})", {}, 400, "NUL"},
      {"long project name", "POST", "/projectBackup", op, R"({"backup":{"name":")" + std::string(200, 'a') + "\"}}", {},
       400, "longer than"},
      {"query project with a slash", "POST", "/projectDeleteInfra?project=a%2F..%2Fb", op, "{}", {}, 400, "holds"},
      {"query project for output", "GET", "/projectOutput?project=..&output=ALL", op, "{}", {}, 400, "holds"},
      {"query project that is the folder of all", "POST", "/projectDeleteInfra?project=.&rmcache=true", op, "{}", {},
       400, "is \\\".\\\""},
      {"user id that is the folder of all", "POST", "/projectDeleteCluster?project=p1",
       Token({"operator"}, kEmail, "auth0|."), "{}", {}, 400, "user id is"},
      {"e-mail with a quote", "POST", "/projectInit", Token({"operator"}, "x\"@y"), init(R"("p1")"), {}, 400,
       "refused caller"},
      {"e-mail with a template", "POST", "/projectInit", Token({"operator"}, "${path.root}@y"),
       init(R"("p1")"), {}, 400, "template"},
      {"e-mail with a line end", "POST", "/projectDeleteCluster?project=p1", Token({"operator"}, "a\n@b"), "{}", {},
       400, "refused caller"},
      {"user id that is a path", "POST", "/projectInit", Token({"operator"}, kEmail, "auth0|../../x"), init(R"("p1")"),
       {}, 400, "user id holds"},
      {"orven file name ..", "POST", "/orvenq", op, Form(meta, "dir/..", "x"), FormHeader(), 400, "not allowed"},
      {"orven file name .", "POST", "/orvenq", op, Form(meta, ".", "x"), FormHeader(), 400, "not allowed"},
      {"orven empty file name", "POST", "/orvenq", op, Form(meta, "", "x"), FormHeader(), 400, "not allowed"},
      {"orven file name of slashes", "POST", "/orvenq", op, Form(meta, "///", "x"), FormHeader(), 400, "not allowed"},
      {"orven file name with NUL", "POST", "/orvenq", op, Form(meta, std::string("a\0b", 3), "x"), FormHeader(), 400,
       "NUL"},
      {"orven metadata that does not decode keeps its secret", "POST", "/orvenq", op,
       Form(R"({"cloud":{"key":"TOPSECRET"},"compute":{"name":5}})", "f.log", "x"), FormHeader(), 400, "[redacted]"},
      {"orven without a form", "POST", "/orvenq", op, "plain", {}, 400, "Bad requestend"},
  };
  for (const auto& c : cases) {
    auto r = Call(c.method, c.target, c.auth, c.body, c.headers);
    EXPECT_EQ(r.code, c.code) << c.name << ": " << r.body;
    EXPECT_NE(r.body.find(c.contains), std::string::npos) << c.name << ": " << r.body;
    EXPECT_EQ(r.body.find("TOPSECRET"), std::string::npos) << c.name;
  }
  EXPECT_TRUE(Runs().empty());
  // A link under the upload's name is replaced, never written through.
  ::mkdir("/tmp/zylvanta-orven", 0700);  // as the server makes it
  ASSERT_EQ(::symlink(victim.c_str(), planted.c_str()), 0) << planted;
  auto r = Call("POST", "/orvenq", op, Form(meta, orvenName, "theirs"), FormHeader());
  EXPECT_EQ(r.code, 200) << r.body;
  EXPECT_EQ(ReadAll(victim), "keep");
  struct stat st {};
  ASSERT_EQ(::lstat(planted.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(ReadAll(planted), "theirs");
  ::unlink(planted.c_str());
  (void)Runs();
  // An upload beyond the API's body bound is refused before it is read.
  std::string big = Form(meta, orvenName, std::string((64u << 20) + 1, 'x'));
  r = Call("POST", "/orvenq", op, big, FormHeader());
  EXPECT_EQ(r.code, 413);
  EXPECT_FALSE(fs::exists(planted));
  EXPECT_TRUE(Runs().empty());
  EXPECT_EQ(Log().find("TOPSECRET"), std::string::npos);
}

}  // namespace
