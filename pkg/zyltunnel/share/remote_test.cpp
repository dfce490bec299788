#include "pkg/zyltunnel/share/remote.h"

#include <gtest/gtest.h>

namespace share {
namespace {

struct RemoteCase {
  std::string arg;
  std::string want;  // display form, or the error text
  bool isError = false;
};

TEST(RemoteSyntax, EveryForm) {
  const RemoteCase cases[] = {
      {"3000", "0.0.0.0:3000=>0.0.0.0:3000"},
      {"10.0.0.7:3000", "0.0.0.0:3000=>10.0.0.7:3000"},
      {"3000:10.0.0.7:80", "0.0.0.0:3000=>10.0.0.7:80"},
      {"192.168.0.5:3000:10.0.0.7:80", "192.168.0.5:3000=>10.0.0.7:80"},
      {"socks", "127.0.0.1:1080=>socks"},
      {"5000:socks", "127.0.0.1:5000=>socks"},
      {"10.0.0.1:5000:socks", "10.0.0.1:5000=>socks"},
      {"127.0.0.1:socks", "127.0.0.1:1080=>socks"},
      {"R:2222:localhost:22", "R:0.0.0.0:2222=>localhost:22"},
      {"R:localhost:22", "R:0.0.0.0:22=>localhost:22"},
      {"R:0.0.0.0:2222:localhost:22", "R:0.0.0.0:2222=>localhost:22"},
      {"80:90", "0.0.0.0:80=>0.0.0.0:90"},
      {"socks:80", "0.0.0.0:80=>socks:80"},
      // Digits stay text: leading zeros are kept, large numbers are not cut.
      {"0080:010.0.0.7:0443", "0.0.0.0:0080=>010.0.0.7:0443"},
      {"99999999999999999999", "0.0.0.0:99999999999999999999=>0.0.0.0:99999999999999999999"},
      // A digit part further left only overwrites LocalPort.
      {"1:2:3", "0.0.0.0:1=>0.0.0.0:3"},
      {"host%41:80", "0.0.0.0:80=>host%41:80"},
      {"R:socks", "'socks' incompatible with reverse port forwarding", true},
      {"R:5000:socks", "'socks' incompatible with reverse port forwarding", true},
      {"localhost", "Missing ports", true},
      {"", "Missing ports", true},
      {"R:", "Missing ports", true},
      {"a:b:c:d:e", "Invalid remote", true},
      {"R:a:b:c:d:e", "Invalid remote", true},
      {"1:2:3:4:5", "Invalid remote", true},
      {"bad\x01host:80", "Invalid host", true},
      {"bad\x7fhost:80", "Invalid host", true},
      {"tab\thost:80", "Invalid host", true},
      {"bad%zzhost:80", "Invalid host", true},
      {"bad%4:80", "Invalid host", true},
      {"bad%:80", "Invalid host", true},
      {"3000:bad%2:80", "Invalid host", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arg);
    auto r = DecodeRemote(c.arg);
    if (c.isError) {
      ASSERT_FALSE(r) << r->String();
      EXPECT_EQ(r.error().text(), c.want);
    } else {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(r->String(), c.want);
    }
  }
}

TEST(RemoteSyntax, FieldsAndTargets) {
  auto socks = DecodeRemote("127.0.0.1:socks");
  ASSERT_TRUE(socks);
  EXPECT_EQ(*socks, (Remote{"127.0.0.1", "1080", "", "", true, false}));
  EXPECT_EQ(socks->Target(), "socks");

  auto fwd = DecodeRemote("socks:80");
  ASSERT_TRUE(fwd);
  EXPECT_EQ(*fwd, (Remote{"0.0.0.0", "80", "socks", "80", false, false}));
  EXPECT_EQ(fwd->Target(), "socks:80");

  auto rev = DecodeRemote("R:2222:localhost:22");
  ASSERT_TRUE(rev);
  EXPECT_EQ(*rev, (Remote{"0.0.0.0", "2222", "localhost", "22", false, true}));
}

TEST(ConfigJson, RoundTripAndRefusals) {
  Config c;
  c.Version = "0.0.0-src";
  c.ZylToken = "a.b.c";
  c.Remotes.push_back(*DecodeRemote("R:2222:localhost:0022"));
  auto text = EncodeConfig(c);
  EXPECT_EQ(text,
            R"({"Version":"0.0.0-src","Remotes":[{"LocalHost":"0.0.0.0","LocalPort":"2222","RemoteHost":"localhost",)"
            R"("RemotePort":"0022","Socks":false,"Reverse":true}],"ZylToken":"a.b.c"})");
  auto back = DecodeConfig(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Remotes, c.Remotes);
  EXPECT_EQ(back->ZylToken, "a.b.c");

  auto noRemotes = DecodeConfig(R"({"Version":"v","Unknown":1})");
  ASSERT_TRUE(noRemotes);
  EXPECT_TRUE(noRemotes->Remotes.empty());
  EXPECT_EQ(noRemotes->Version, "v");

  for (std::string bad : {"", "not json", "[]", "null", "\"text\"", R"({"Remotes":[{"LocalPort":80}]})",
                          R"({"Version":"v")"}) {
    SCOPED_TRACE(bad);
    auto r = DecodeConfig(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "Invalid JSON config");
  }
}

}  // namespace
}  // namespace share
