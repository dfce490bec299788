#include "pkg/zyltunnel/share/users.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

namespace share {
namespace {

TEST(AuthText, SplitAtFirstColon) {
  const std::tuple<std::string, std::string, std::string> cases[] = {
      {"user:pass", "user", "pass"}, {"user:", "user", ""}, {"user:pa:ss:", "user", "pa:ss:"},
      {"nocolon", "", ""},           {":pass", "", "pass"}, {"", "", ""},
  };
  for (const auto& [in, name, pass] : cases) {
    auto [n, p] = ParseAuth(in);
    EXPECT_EQ(n, name) << in;
    EXPECT_EQ(p, pass) << in;
  }
}

TEST(AuthFile, ParseTable) {
  struct Case {
    std::string text;
    std::string err;  // empty: parses
  } cases[] = {
      {R"({"a:1":["*"],"b:2:3":[""],"c:":[],"d:4":["10\\.0\\.0\\.5"]})", ""},
      {R"({"nocolon":["*"]})", "Invalid user:pass string"},
      {R"({":pass":["*"]})", "Invalid user:pass string"},
      {R"({"a:1":["(unclosed"]})", "Invalid address regex"},
      {R"({"a:1":"*"})", "Invalid JSON: "},
      {R"(["a:1"])", "Invalid JSON: "},
      {"", "Invalid JSON: "},
      {"{", "Invalid JSON: "},
      {R"({"a:1":null})", ""},
      {R"({"a:s3cret":5})", "Invalid JSON: "},
      {R"({"a:s3cret":["*",5]})", "Invalid JSON: "},
      {R"({"a:s3cret":{"x":1}})", "Invalid JSON: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = ParseAuthFile(c.text);
    if (c.err.empty()) {
      ASSERT_TRUE(r) << r.error().text();
    } else {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().text().starts_with(c.err)) << r.error().text();
      // The reason is logged on a reload: it never quotes a password.
      EXPECT_EQ(r.error().text().find("s3cret"), std::string::npos) << r.error().text();
    }
  }
  auto users = *ParseAuthFile(R"({"a:1":["*"],"b:2:3":[""],"c:":[],"d:4":["10\\.0\\.0\\.5", "^host:22$"]})");
  ASSERT_EQ(users.size(), 4u);
  EXPECT_EQ(users["b"]->Pass, "2:3");
  EXPECT_EQ(users["c"]->Pass, "");
  struct Access {
    std::string user, addr;
    bool want;
  } access[] = {
      {"a", ":", true},           {"a", "anything:1", true}, {"b", "x:1", true},
      {"c", ":", false},          {"c", "x:1", false},       {"d", "110.0.0.50:22", true},
      {"d", "10.0.0.5:80", true}, {"d", "10.0.0.6:80", false}, {"d", "host:22", true},
      {"d", "myhost:22", false},  {"d", ":", false},
  };
  for (const auto& a : access) EXPECT_EQ(users[a.user]->HasAccess(a.addr), a.want) << a.user << " " << a.addr;
  struct Password {
    std::string user, given;
    bool want;
  } passwords[] = {
      {"b", "2:3", true}, {"b", "2:", false}, {"b", "2:34", false}, {"b", "2:4", false},
      {"b", "", false},   {"c", "", true},    {"c", "x", false},    {"a", std::string("1\0", 2), false},
  };
  for (const auto& p : passwords) EXPECT_EQ(users[p.user]->PasswordIs(p.given), p.want) << p.user << " " << p.given;
  EXPECT_TRUE(UserAllowAll()->ok());
}

class AuthFileReload : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("zylusers." + std::to_string(::getpid()) + "." + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    path_ = (dir_ / "auth.json").string();
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Writes in place (open, truncate, write): write events on the path.
  void WriteFile(const std::string& path, const std::string& text) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fd);
  }

  static bool Eventually(const std::function<bool()>& cond) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < until) {
      if (cond()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return cond();
  }

  std::filesystem::path dir_;
  std::string path_;
};

TEST_F(AuthFileReload, WritesAddReplaceAndRevoke) {
  WriteFile(path_, R"({"alice:pw":["*"],"bob:pw":["^db:5432$"]})");
  Logger server("server");
  server.SetInfo(true);
  server.SetDebug(true);
  std::mutex mu;
  std::vector<std::string> lines;
  LogCapture cap([&](std::string_view l) {
    std::lock_guard g(mu);
    lines.emplace_back(l);
  });
  auto has = [&](const std::string& s) {
    std::lock_guard g(mu);
    for (const auto& l : lines)
      if (l.find(s) != std::string::npos) return true;
    return false;
  };
  UserIndex idx(server);
  ASSERT_FALSE(idx.LoadUsers(path_));
  auto setting = std::make_shared<User>();
  setting->Name = "svc";
  setting->Pass = "setting";
  setting->Addrs.push_back(UserAllowAll());
  idx.SetSettingUser(setting);
  EXPECT_TRUE(has("server: users: Loading the configuraion from: " + path_));
  ASSERT_EQ(idx.Len(), 3u);

  // A new user and a changed password arrive without a restart; bob,
  // taken out of the file, is gone; the setting's user stays.
  WriteFile(path_, R"({"alice:new":["*"],"carol:pw":[]})");
  ASSERT_TRUE(Eventually([&] { return idx.Get("carol") != nullptr && idx.Get("bob") == nullptr; }));
  EXPECT_EQ(idx.Get("alice")->Pass, "new");
  ASSERT_NE(idx.Get("svc"), nullptr);
  EXPECT_EQ(idx.Get("svc")->Pass, "setting");
  EXPECT_EQ(idx.Len(), 3u);
  EXPECT_TRUE(Eventually([&] { return has("server: users: Users configuration successfully reloaded from: " + path_); }));

  // A file that fails (one good entry, one bad) keeps the users as they were.
  WriteFile(path_, R"({"dave:pw":["*"],"broken":["*"]})");
  ASSERT_TRUE(Eventually([&] {
    return has("server: users: Failed to reload the users configuration: Invalid user:pass string");
  }));
  EXPECT_EQ(idx.Get("dave"), nullptr);
  EXPECT_NE(idx.Get("carol"), nullptr);
  EXPECT_EQ(idx.Len(), 3u);

  // The file user of the setting's name is replaced by the setting's user.
  WriteFile(path_, R"({"svc:fromfile":[],"erin:pw":["*"]})");
  ASSERT_TRUE(Eventually([&] { return idx.Get("erin") != nullptr; }));
  EXPECT_EQ(idx.Get("svc")->Pass, "setting");
  EXPECT_EQ(idx.Len(), 2u);

  // A write to a neighbour in the same directory changes nothing; a later
  // write of the file itself is still seen.
  WriteFile((dir_ / "auth.json.bak").string(), R"({"mallory:pw":["*"]})");
  WriteFile(path_, R"({"frank:pw":["*"]})");
  ASSERT_TRUE(Eventually([&] { return idx.Get("frank") != nullptr; }));
  EXPECT_EQ(idx.Get("mallory"), nullptr);
}

TEST_F(AuthFileReload, WritesThroughALinkAreSeen) {
  // The configured path is a link into another directory; writing the file
  // it names reloads the users all the same.
  std::filesystem::create_directories(dir_ / "real");
  std::filesystem::create_directories(dir_ / "conf");
  std::string real = (dir_ / "real" / "users.json").string();
  std::string link = (dir_ / "conf" / "auth.json").string();
  WriteFile(real, R"({"alice:pw":["*"]})");
  std::filesystem::create_symlink(real, link);
  UserIndex idx(Logger("server"));
  ASSERT_FALSE(idx.LoadUsers(link));
  ASSERT_NE(idx.Get("alice"), nullptr);
  WriteFile(link, R"({"bob:pw":["*"]})");
  EXPECT_TRUE(Eventually([&] { return idx.Get("bob") != nullptr && idx.Get("alice") == nullptr; }));
}

TEST_F(AuthFileReload, StartFailuresAndEmptyObject) {
  Logger server("server");
  {
    UserIndex idx(server);
    auto err = idx.LoadUsers(path_);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.text(), "Failed to read auth file: " + path_ + ", error: open " + path_ + ": no such file or directory");
  }
  {
    WriteFile(path_, R"({"ok:pw":["*"],"bad:pw":["["]})");
    UserIndex idx(server);
    auto err = idx.LoadUsers(path_);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.text(), "Invalid address regex");
    EXPECT_EQ(idx.Len(), 0u);  // nothing half-loaded
  }
  {
    // An empty object: no users, so the server lets every login in.
    WriteFile(path_, "{}");
    UserIndex idx(server);
    ASSERT_FALSE(idx.LoadUsers(path_));
    EXPECT_EQ(idx.Len(), 0u);
  }
}

}  // namespace
}  // namespace share
