// zylhelper, run as a program against a throwaway local account.
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "tests/aux/proc.h"

namespace {

using auxtest::Exec;

std::string zylhelper() { return ZYLHELPER_BIN; }

struct Case {
  std::string name;
  std::vector<std::string> args;
  std::string input;
  int status;
  std::string out, err;
};

void check(const Case& c) {
  SCOPED_TRACE(c.name);
  auto r = Exec(zylhelper(), c.args, {}, c.input);
  EXPECT_EQ(r.status, c.status);
  EXPECT_EQ(r.out, c.out);
  if (c.status == 2 && c.err.empty()) {
    EXPECT_NE(r.err, "");  // the parser's message and the usage
  } else {
    EXPECT_EQ(r.err, c.err);
  }
}

// Cases that end before PAM is asked; no account needed.
TEST(Zylhelper, ArgumentsAndInput) {
  for (const auto& c : std::vector<Case>{
           {"other mode", {"--mode", "check", "-u", "x"}, "pw\n", 2, "", "err: unsupported mode: check\n"},
           {"no user", {}, "pw\n", 2, "", "err: --username is required\n"},
           {"empty user", {"--mode=authcheck", "--username", ""}, "pw\n", 2, "", "err: --username is required\n"},
           {"unknown flag", {"--bogus", "-u", "x"}, "pw\n", 2, "", ""},
           {"no line end", {"-u", "x"}, "pw", 3, "", "failed to read password from stdin\n"},
           {"no input", {"-u", "x"}, "", 3, "", "failed to read password from stdin\n"},
       }) {
    check(c);
  }
}

class ZylhelperAccount : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to create a local account";
    user_ = "zylh" + std::to_string(getpid());
    auto add = auxtest::Exec("useradd", {"-M", "-N", "-s", "/usr/sbin/nologin", user_});
    for (int i = 0; i < 5 && add.status == 10; ++i) {  // 10: /etc/passwd busy
      sleep(1);
      add = auxtest::Exec("useradd", {"-M", "-N", "-s", "/usr/sbin/nologin", user_});
    }
    ASSERT_EQ(add.status, 0) << add.err;
    created_ = true;
    auto pw = auxtest::Exec("chpasswd", {}, {}, user_ + ":" + kPassword + "\n");
    ASSERT_EQ(pw.status, 0) << pw.err;
  }
  void TearDown() override {
    if (created_) auxtest::Exec("userdel", {user_});
  }

  static inline const std::string kPassword = "Tr1cky pa$$ word";
  std::string user_;
  bool created_ = false;
};

TEST_F(ZylhelperAccount, ChecksThePassword) {
  const std::string fail = "pam authentication failed: Authentication failure\n";
  for (const auto& c : std::vector<Case>{
           {"right password", {"--mode", "authcheck", "--username", user_}, kPassword + "\n", 0, "Auth success\n", ""},
           {"blanks and CRLF around it", {"-u", user_}, "  " + kPassword + " \r\n", 0, "Auth success\n", ""},
           {"only the first line counts", {"-u", " " + user_ + " "}, kPassword + "\nrest\n", 0, "Auth success\n", ""},
           {"wrong password", {"-u", user_}, "Tr1cky pa$$\n", 1, "", fail},
           {"unknown user", {"-u", user_ + "x"}, kPassword + "\n", 1, "", fail},
           {"right password without line end", {"-u", user_}, kPassword, 3, "", "failed to read password from stdin\n"},
       }) {
    check(c);
  }
}

}  // namespace
