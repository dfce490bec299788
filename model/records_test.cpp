#include "model/records.h"

#include <gtest/gtest.h>

#include <functional>

using zjson::Marshal;
using zjson::Unmarshal;

namespace {
const std::string kZeroID = "00000000-0000-0000-0000-000000000000";
const std::string kZeroTime = "0001-01-01T00:00:00Z";
}  // namespace

// Golden encodings: member order, omit rules, null versus empty list, nested
// records and plain times always written.
TEST(ModelRecords, Encoding) {
  struct Case {
    const char* name;
    std::function<std::string()> encode;
    std::string want;
  } cases[] = {
      {"empty Stdio", [] { return Marshal(model::Stdio{}); }, "{}"},
      {"Job with only stdio.stdout",
       [] {
         model::Job j;
         j.Stdio.Stdout = "x";
         return Marshal(j);
       },
       R"({"input_content":"","exit_status":0,"stdio":{"stdout":"x"}})"},
      {"Job with lists, bytes and flags",
       [] {
         model::Job j;
         j.Command = {"ls", "-l"};
         j.Env = {"A=1"};
         j.Interactive = true;
         j.Config = zjson::Bytes("cfg\n");
         j.ExitStatus = -1;
         return Marshal(j);
       },
       R"({"command":["ls","-l"],"env":["A=1"],"interactive":true,"config":"Y2ZnCg==","input_content":"","exit_status":-1,"stdio":{}})"},
      {"Upload never set: lists are null", [] { return Marshal(model::Upload{}); },
       R"({"name":"","dirs":null,"filter":null,"docker_image":"","docker_host":"","docker_port":"","cloud_uid":0,"cloud_gid":0,"stdio":{}})"},
      {"Upload with empty lists: []",
       [] {
         model::Upload u;
         u.Dirs.emplace();
         u.Filter = std::vector<std::string>{"*.o"};
         u.CloudUID = 18446744073709551615ull;
         return Marshal(u);
       },
       R"({"name":"","dirs":[],"filter":["*.o"],"docker_image":"","docker_host":"","docker_port":"","cloud_uid":18446744073709551615,"cloud_gid":0,"stdio":{}})"},
      {"Compute: nodes always written, omitted lists and maps",
       [] { return Marshal(model::Compute{}); },
       R"({"id":")" + kZeroID +
           R"(","name":"","worker_count":0,"nodes":{},"job_manager":"","ssh_port":0,"stdio":{},"static_worker_count":0,"gpu_type":"","preemptible_bursting":false})"},
      {"Compute with partitions and keys",
       [] {
         model::Compute c;
         c.SSHPublicKey = zjson::Bytes("pub");
         c.SlurmPartitions["b"] = zjson::Raw{R"({"n":[1,2]})"};
         c.SlurmPartitions["a"] = zjson::Raw{"null"};
         c.Nodes.MasterPublicIP = {"1.2.3.4"};
         c.GlobalCachePair = "gp";
         std::string s = Marshal(c);
         return s.substr(s.find("\"ssh_public_key\""));
       },
       R"("ssh_public_key":"cHVi","worker_count":0,"nodes":{"master_public_ip":["1.2.3.4"]},"job_manager":"","ssh_port":0,"stdio":{},"static_worker_count":0,"gpu_type":"","preemptible_bursting":false,"slurm_partitions":{"a":null,"b":{"n":[1,2]}},"global_cache_pair":"gp"})"},
      {"Project: zero id and create_at written, delete_at omitted",
       [] { return Marshal(model::Project{}); },
       R"({"id":")" + kZeroID + R"(","name":"","user_name":"","config":"","create_at":")" + kZeroTime + R"("})"},
      {"Project with times",
       [] {
         model::Project p;
         p.CreateAt = zjson::Time::Unix(1700000000, 120000000);
         p.DeleteAt = zjson::Time::Unix(1700000001);
         p.SSHPubKey = "k";
         return Marshal(p);
       },
       R"({"id":")" + kZeroID +
           R"(","name":"","user_name":"","config":"","create_at":"2023-11-14T22:13:20.12Z","delete_at":"2023-11-14T22:13:21Z","sshPubKey":"k"})"},
      {"Hub: stdout and stderr always",
       [] {
         model::Hub h;
         h.GlobalCachePair = "p";
         return Marshal(h);
       },
       R"({"global_cache_pair":"p","stdout":"","stderr":""})"},
      {"CloudKey: nested provider always written",
       [] { return Marshal(model::CloudKey{}); },
       R"({"cloud_provider":{"provider":"","vpn":false,"max_ch_cap":0,"image":{"container":"","runtime_container":"","registry_server":"","server_image":"","boostmode":false,"zyld_nfs_setup":false},"buildversion":"","stdio":{}}})"},
      {"HTML characters escaped, invalid UTF-8 replaced",
       [] {
         model::Stdio s;
         s.Stdout = "<a&b>";
         s.Stderr = std::string("x\xff" "y");
         return Marshal(s);
       },
       R"({"stdout":"\u003ca\u0026b\u003e","stderr":"x)" "\xEF\xBF\xBD" R"(y"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.encode(), c.want) << c.name;
}

TEST(ModelRecords, InfraEncodingKeepsGlobalCachePairAndOrder) {
  model::Infra in;
  std::string s = Marshal(in);
  EXPECT_EQ(s,
            R"({"id":")" + kZeroID +
                R"(","name":"","provider":"","zylvanta_server":"","local_server":"","localhost":"","email_id":"","home":"",)"
                R"("cloud_uid":0,"cloud_gid":0,"job_manager":"","zylc_running":false,"max_ch_cap":0,"archive":false,)"
                R"("zyld_nfs_setup":false,"Global_cache_pair":"","registry_server":"","container":"","runtime_container":"",)"
                R"("server_image":"","pair":"","stdio":{},"debugport":0,"terraformport":0})");
  // A round trip through JSON keeps every member.
  in.Name = "p1";
  in.MountPaths = {"/a", "/b"};
  in.CloudUID = 1001;
  in.ZylvantaBlockOutbound = -2;
  in.GlobalCachePair = "gcp";
  in.Stdio.Error = "e";
  in.Workdir = "/w";
  model::Infra back;
  ASSERT_FALSE(Unmarshal(Marshal(in), back));
  EXPECT_EQ(Marshal(back), Marshal(in));
}

// Input rules: case-insensitive keys, unknown keys ignored, missing or null
// leaves the member, a wrong JSON type fails the whole decode.
TEST(ModelRecords, Decoding) {
  struct Case {
    const char* name;
    std::string json;
    bool ok;
    std::function<void(const model::Infra&)> check;
  } cases[] = {
      {"capital Global_cache_pair", R"({"Global_cache_pair":"gp"})", true,
       [](const model::Infra& i) { EXPECT_EQ(i.GlobalCachePair, "gp"); }},
      {"keys of any case", R"({"NAME":"n","Cloud_UID":7,"STDIO":{"StdOut":"o"},"mount_PATHS":["/x"]})", true,
       [](const model::Infra& i) {
         EXPECT_EQ(i.Name, "n");
         EXPECT_EQ(i.CloudUID, 7u);
         EXPECT_EQ(i.Stdio.Stdout, "o");
         EXPECT_EQ(i.MountPaths, std::vector<std::string>{"/x"});
       }},
      {"unknown keys ignored, missing and null keep the member", R"({"nosuch":{"a":[1]},"pair":null})", true,
       [](const model::Infra& i) {
         EXPECT_EQ(i.Pair, "keep");
         EXPECT_EQ(i.Provider, "aws");
       }},
      {"uuid id", R"({"id":"6BA7B810-9DAD-11D1-80B4-00C04FD430C8"})", true,
       [](const model::Infra& i) { EXPECT_EQ(i.ID.String(), "6ba7b810-9dad-11d1-80b4-00c04fd430c8"); }},
      {"cloud_uid as text", R"({"cloud_uid":"7"})", false, nullptr},
      {"negative uint64", R"({"cloud_uid":-1})", false, nullptr},
      {"fraction for int", R"({"debugport":1.5})", false, nullptr},
      {"bool as number", R"({"archive":1})", false, nullptr},
      {"list as text", R"({"mount_paths":"/x"})", false, nullptr},
      {"list of numbers", R"({"mount_paths":[1]})", false, nullptr},
      {"record as list", R"({"stdio":[]})", false, nullptr},
      {"bad uuid", R"({"id":"xyz"})", false, nullptr},
      {"not an object", R"([])", false, nullptr},
      {"not JSON", R"({"name":)", false, nullptr},
  };
  for (const auto& c : cases) {
    model::Infra in;
    in.Pair = "keep";
    in.Provider = "aws";
    auto err = Unmarshal(c.json, in);
    EXPECT_EQ(!err, c.ok) << c.name << ": " << err.text();
    if (c.ok && c.check) c.check(in);
  }
}

TEST(ModelRecords, DecodingTimesBytesListsAndPartitions) {
  model::Compute c;
  ASSERT_FALSE(Unmarshal(R"({"ssh_private_key":"cHJpdg==","network_storage":["a"],"slurm_partitions":{"p":{"x": 1}},)"
                         R"("nodes":{"worker_private_dns":["w1","w2"]}})",
                         c));
  EXPECT_EQ(c.SSHPrivateKey.str(), "priv");
  EXPECT_EQ(c.Nodes.WorkerPrivateDNS, (std::vector<std::string>{"w1", "w2"}));
  EXPECT_EQ(c.SlurmPartitions.at("p").text, R"({"x":1})");
  EXPECT_TRUE(Unmarshal(R"({"ssh_public_key":"not base64!"})", c));

  model::Upload u;
  ASSERT_FALSE(Unmarshal(R"({"dirs":[]})", u));
  ASSERT_TRUE(u.Dirs.has_value());
  EXPECT_TRUE(u.Dirs->empty());
  ASSERT_FALSE(Unmarshal(R"({"dirs":null})", u));
  EXPECT_FALSE(u.Dirs.has_value()) << "null makes the list unset again";
  EXPECT_NE(Marshal(u).find(R"("dirs":null)"), std::string::npos);

  struct TimeCase {
    std::string in;
    bool ok;
    std::string out;
  } times[] = {
      {"2024-05-06T07:08:09Z", true, "2024-05-06T07:08:09Z"},
      {"2024-05-06T07:08:09.500+02:00", true, "2024-05-06T07:08:09.5+02:00"},
      {"2024-05-06T07:08:09.123456789-07:30", true, "2024-05-06T07:08:09.123456789-07:30"},
      {"0001-01-01T00:00:00Z", true, "0001-01-01T00:00:00Z"},
      {"2024-05-06 07:08:09", false, ""},
      {"2024-13-06T07:08:09Z", false, ""},
  };
  for (const auto& t : times) {
    model::User user;
    auto err = Unmarshal(R"({"create_at":")" + t.in + R"(","delete_at":")" + t.in + R"("})", user);
    EXPECT_EQ(!err, t.ok) << t.in;
    if (!t.ok) continue;
    EXPECT_NE(Marshal(user).find(R"("create_at":")" + t.out + R"(","delete_at":")" + t.out + "\""), std::string::npos)
        << Marshal(user);
  }
  model::User user;
  user.DeleteAt = zjson::Time::Unix(5);
  ASSERT_FALSE(Unmarshal(R"({"delete_at":null})", user));
  EXPECT_FALSE(user.DeleteAt.has_value());
  EXPECT_TRUE(Unmarshal(R"({"create_at":12})", user));
}

TEST(ModelRecords, InvalidUTF8Input) {
  // Raw bytes that are not UTF-8 become U+FFFD; a lone surrogate escape fails
  // the decode and leaves the record as it was.
  model::Stdio r;
  ASSERT_FALSE(Unmarshal(std::string(R"({"stdout":"a)") + "\xc3\x28" + R"("})", r));
  EXPECT_EQ(r.Stdout, "a\xef\xbf\xbd(");
  model::Stdio s;
  s.Stdout = "keep";
  EXPECT_TRUE(Unmarshal(R"({"stdout":"\ud800x"})", s));
  EXPECT_EQ(s.Stdout, "keep");
}

TEST(ModelRecords, BeforeCreateSetsAVersion4ID) {
  model::User u;
  ASSERT_FALSE(model::BeforeCreate(u));
  EXPECT_EQ(u.ID.Version(), 4);
  EXPECT_STREQ(model::BuildVersion, "2.0.3");
}
