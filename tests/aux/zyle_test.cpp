// zyle, run as a program, and the sealing functions behind it.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>

#include "pkg/util/encrypt/encrypt.h"
#include "tests/aux/proc.h"

namespace {

using auxtest::Exec;
using auxtest::TempDir;
using Env = std::map<std::string, std::optional<std::string>>;

const std::string kKey = "0123456789abcdefghijklmn";  // 24 bytes
const std::string kUsage =
    "Usage : zyle  -e|-d|-h <string>\n"
    "    -e         -- Encrypt the string\n"
    "    -d         -- Decrypt the string\n"
    "    -h         -- Show usage\n";

Env keyEnv(const std::string& key = kKey) { return {{"ZYLVANTA_ZYLE_KEY", key}, {"ZYLVANTA_ZYLE_KEY_FILE", std::nullopt}}; }

std::string zyle() { return ZYLE_BIN; }

std::string chomp(std::string s) {
  if (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

TEST(Zyle, RoundTrips) {
  for (const std::string& text : {std::string(""), std::string("hello world"), std::string("grüße ✓ \t\"'$"),
                                  std::string("line\nbreak"), std::string(5000, 'z')}) {
    SCOPED_TRACE(text.substr(0, 20));
    auto a = Exec(zyle(), {"-e", text}, keyEnv());
    auto b = Exec(zyle(), {"-e", text}, keyEnv());
    ASSERT_EQ(a.status, 0) << a.out;
    ASSERT_EQ(b.status, 0) << b.out;
    const std::string sealed = chomp(a.out);
    EXPECT_EQ(sealed.size(), (12 + text.size() + 16 + 2) / 3 * 4);
    EXPECT_EQ(sealed.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
              std::string::npos);
    EXPECT_NE(a.out, b.out);  // a fresh nonce each time
    for (const auto& s : {sealed, chomp(b.out)}) {
      auto d = Exec(zyle(), {"-d", s}, keyEnv());
      EXPECT_EQ(d.status, 0) << d.out;
      EXPECT_EQ(d.out, text + "\n");
      EXPECT_EQ(d.err, "");
    }
  }
  // Only the first two arguments count.
  auto extra = Exec(zyle(), {"-e", "x", "ignored"}, keyEnv());
  EXPECT_EQ(Exec(zyle(), {"-d", chomp(extra.out), "ignored"}, keyEnv()).out, "x\n");
}

TEST(Zyle, RefusesDamagedSealedTexts) {
  const std::string sealed = chomp(Exec(zyle(), {"-e", "attack at dawn"}, keyEnv()).out);
  ASSERT_EQ(sealed.size(), 56u);
  std::string changed = sealed;
  changed[20] = changed[20] == 'A' ? 'B' : 'A';
  const std::string otherKey(24, 'k');

  struct Case {
    std::string name, sealed, key, why;
  };
  for (const auto& c : std::vector<Case>{
           {"changed character", changed, kKey, "message authentication failed"},
           {"other key", sealed, otherKey, "message authentication failed"},
           {"not base64", "not*base64!", kKey, "illegal base64 data at input byte 3"},
           {"missing padding", sealed.substr(0, 55), kKey, "illegal base64 data at input byte 55"},
           {"shorter than nonce and tag", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", kKey, "sealed text too short: 27 bytes, at least 28 needed"},
           {"empty", "", kKey, "sealed text too short: 0 bytes, at least 28 needed"},
       }) {
    SCOPED_TRACE(c.name);
    auto r = Exec(zyle(), {"-d", c.sealed}, keyEnv(c.key));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "Error decrypting: " + c.why + "\n");
    EXPECT_EQ(r.err, "");
  }
}

TEST(Zyle, UsageTexts) {
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  for (const auto& c : std::vector<Case>{
           {{}, "\n" + kUsage + "\n"},
           {{"-h"}, "\n" + kUsage + "\n"},
           {{"-e"}, "\n" + kUsage + "\n"},
           {{"-h", "x"}, "Invalid commandline\n" + kUsage + "\n"},
           {{"--encrypt", "x"}, "Invalid commandline\n" + kUsage + "\n"},
       }) {
    SCOPED_TRACE(c.args.empty() ? "(none)" : c.args[0]);
    auto r = Exec(zyle(), c.args, keyEnv());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
  }
}

TEST(Zyle, KeySetting) {
  TempDir dir;
  auto keyFile = [&](const std::string& name, const std::string& content, mode_t mode) {
    std::string path = dir / name;
    std::ofstream(path, std::ios::binary) << content;
    chmod(path.c_str(), mode);
    return path;
  };
  const std::string good = keyFile("good", kKey, 0600);
  const std::string goodLf = keyFile("good-lf", kKey + "\n", 0400);
  const std::string open = keyFile("open", kKey, 0640);
  const std::string shortKey = keyFile("short", "too short\n", 0600);
  const std::string sealedWithEnvKey = chomp(Exec(zyle(), {"-e", "secret"}, keyEnv()).out);

  struct Case {
    std::string name;
    Env env;
    std::string out;  // empty: success, the text opens
  };
  const std::vector<Case> cases = {
      {"key file", {{"ZYLVANTA_ZYLE_KEY", std::nullopt}, {"ZYLVANTA_ZYLE_KEY_FILE", good}}, ""},
      {"key file with line end", {{"ZYLVANTA_ZYLE_KEY", std::nullopt}, {"ZYLVANTA_ZYLE_KEY_FILE", goodLf}}, ""},
      {"no key", {{"ZYLVANTA_ZYLE_KEY", std::nullopt}, {"ZYLVANTA_ZYLE_KEY_FILE", std::nullopt}},
       "Error decrypting: no key configured: set ZYLVANTA_ZYLE_KEY to the 24-byte key or ZYLVANTA_ZYLE_KEY_FILE to a "
       "file that holds it\n"},
      {"short key", keyEnv("sixteen-byte-key"), "Error decrypting: ZYLVANTA_ZYLE_KEY must hold 24 bytes, not 16\n"},
      {"both", {{"ZYLVANTA_ZYLE_KEY", kKey}, {"ZYLVANTA_ZYLE_KEY_FILE", good}},
       "Error decrypting: both ZYLVANTA_ZYLE_KEY and ZYLVANTA_ZYLE_KEY_FILE are set; set only one\n"},
      {"group-readable file", {{"ZYLVANTA_ZYLE_KEY", std::nullopt}, {"ZYLVANTA_ZYLE_KEY_FILE", open}},
       "Error decrypting: key file " + open +
           ": mode 0640 lets others at it; it must be readable only by its owner (0600 or 0400)\n"},
      {"short file", {{"ZYLVANTA_ZYLE_KEY", std::nullopt}, {"ZYLVANTA_ZYLE_KEY_FILE", shortKey}},
       "Error decrypting: key file " + shortKey + ": the key must be 24 bytes (optionally followed by a line feed)\n"},
      {"missing file", {{"ZYLVANTA_ZYLE_KEY", std::nullopt}, {"ZYLVANTA_ZYLE_KEY_FILE", dir / "none"}},
       "Error decrypting: key file: open " + (dir / "none") + ": no such file or directory\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Exec(zyle(), {"-d", sealedWithEnvKey}, c.env);
    if (c.out.empty()) {
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(r.out, "secret\n");
    } else {
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, c.out);
    }
    EXPECT_EQ(r.out.find(kKey), std::string::npos);  // never echoes the key
  }
  auto e = Exec(zyle(), {"-e", "x"}, {{"ZYLVANTA_ZYLE_KEY", std::nullopt}, {"ZYLVANTA_ZYLE_KEY_FILE", std::nullopt}});
  EXPECT_EQ(e.status, 1);
  EXPECT_EQ(e.out.rfind("Error encrypting: no key configured", 0), 0u) << e.out;
}

// A published AES-192-GCM vector (zero key, zero nonce, 16 zero bytes): pins
// the cipher, the key size and the byte order nonce || ciphertext || tag.
TEST(Zyle, KnownAnswerAndBase64) {
  std::string raw(12, '\0');
  for (const char* hex : {"98e7247c07f0fe411c267e4384b0f600", "2ff58d80033927ab8ef4d4587514f0fb"}) {
    for (size_t i = 0; i < 32; i += 2) raw += static_cast<char>(std::stoi(std::string(hex + i, 2), nullptr, 16));
  }
  auto text = encrypt::Decrypt(encrypt::Base64Encode(raw), std::string(24, '\0'));
  ASSERT_TRUE(text) << text.error().text();
  EXPECT_EQ(*text, std::string(16, '\0'));
  EXPECT_FALSE(encrypt::Encrypt("x", std::string(16, 'k')));  // AES-128 sized keys are not accepted

  struct B64 {
    std::string text;
    std::optional<std::string> bytes;
  };
  for (const auto& c : std::vector<B64>{{"", ""},
                                        {"Zg==", "f"},
                                        {"Zm8=", "fo"},
                                        {"Zm9v", "foo"},
                                        {"Zm9v\r\nYmFy", "foobar"},
                                        {"+/+/", "\xfb\xff\xbf"},
                                        {"Zg", std::nullopt},
                                        {"Zg=", std::nullopt},
                                        {"Z===", std::nullopt},
                                        {"Zg==Zg==", std::nullopt},
                                        {"Zm9v-_", std::nullopt}}) {
    auto d = encrypt::Base64Decode(c.text);
    EXPECT_EQ(d.has_value(), c.bytes.has_value()) << c.text;
    if (d && c.bytes) {
      EXPECT_EQ(*d, *c.bytes) << c.text;
    }
    if (c.bytes) {
      EXPECT_EQ(encrypt::Base64Encode(*c.bytes), c.text.find('\r') == std::string::npos ? c.text : "Zm9vYmFy");
    }
  }
}

}  // namespace
