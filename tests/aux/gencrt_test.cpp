// gencrt, run as a program: certificates are read back with OpenSSL and the
// chain is checked with `openssl verify`.
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fmt/format.h>

#include <ctime>
#include <fstream>
#include <memory>
#include <sstream>

#include "pkg/clib/cert/timeval.h"
#include "tests/aux/proc.h"

namespace {

using auxtest::Exec;
using auxtest::TempDir;

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

X509Ptr loadCert(const std::string& path) {
  std::string pem = slurp(path);
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return X509Ptr(x);
}

int fileMode(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

bool exists(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0;
}

std::int64_t toUnix(const ASN1_TIME* t) {
  struct tm tm {};
  ASN1_TIME_to_tm(t, &tm);
  return timegm(&tm);
}

std::vector<std::string> altNames(X509* x) {
  std::vector<std::string> out;
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(x, NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* gn = sk_GENERAL_NAME_value(names, i);
    int type = 0;
    auto* s = static_cast<ASN1_STRING*>(GENERAL_NAME_get0_value(gn, &type));
    std::string v(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)), static_cast<size_t>(ASN1_STRING_length(s)));
    if (type == GEN_DNS) {
      out.push_back("DNS:" + v);
    } else if (type == GEN_IPADD) {
      std::string hex;
      for (char c : v) hex += fmt::format("{:02x}", static_cast<unsigned char>(c));
      out.push_back("IP:" + hex);
    }
  }
  GENERAL_NAMES_free(names);
  return out;
}

std::vector<int> extKeyUsages(X509* x) {
  std::vector<int> out;
  auto* eku = static_cast<EXTENDED_KEY_USAGE*>(X509_get_ext_d2i(x, NID_ext_key_usage, nullptr, nullptr));
  for (int i = 0; i < sk_ASN1_OBJECT_num(eku); ++i) out.push_back(OBJ_obj2nid(sk_ASN1_OBJECT_value(eku, i)));
  EXTENDED_KEY_USAGE_free(eku);
  std::sort(out.begin(), out.end());
  return out;
}

// Criticality of an extension: 1 critical, 0 not, -1 absent.
int critical(X509* x, int nid) {
  int at = X509_get_ext_by_NID(x, nid, -1);
  return at < 0 ? -1 : X509_EXTENSION_get_critical(X509_get_ext(x, at));
}

std::string octets(const ASN1_OCTET_STRING* s) {
  if (s == nullptr) return "";
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)), static_cast<size_t>(ASN1_STRING_length(s)));
}

// The subject as "type:value" per entry, each RDN in brackets, in order.
std::string subjectEntries(X509* x) {
  const X509_NAME* n = X509_get_subject_name(x);
  std::string out;
  int lastSet = -1;
  for (int i = 0; i < X509_NAME_entry_count(n); ++i) {
    const X509_NAME_ENTRY* e = X509_NAME_get_entry(n, i);
    int set = X509_NAME_ENTRY_set(e);
    if (set != lastSet) out += (out.empty() ? "[" : "][");
    else out += ",";
    lastSet = set;
    const ASN1_STRING* v = X509_NAME_ENTRY_get_data(e);
    out += std::string(OBJ_nid2sn(OBJ_obj2nid(X509_NAME_ENTRY_get_object(e)))) + ":" +
           (ASN1_STRING_type(v) == V_ASN1_PRINTABLESTRING ? "P:" : ASN1_STRING_type(v) == V_ASN1_UTF8STRING ? "U:" : "?:") +
           std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(v)), static_cast<size_t>(ASN1_STRING_length(v)));
  }
  return out + "]";
}

std::string gencrt() { return GENCRT_BIN; }

// Common flags of a valid run, without -out.
std::vector<std::string> withFlags(std::vector<std::string> cmd, std::vector<std::string> more) {
  cmd.insert(cmd.end(), more.begin(), more.end());
  return cmd;
}

TEST(Gencrt, CaSignsLeafThatVerifies) {
  TempDir dir;
  const std::int64_t before = std::time(nullptr);
  auto ca = Exec(gencrt(), {"ca", "-cn", "root", "-c", "DE", "-o", "Org", "-out", dir / "root", "-d", "87600h"});
  ASSERT_EQ(ca.status, 0) << ca.err;
  auto leaf = Exec(gencrt(), {"cert", "-cn", "host", "-c", "DE", "-o", "Org", "-out", dir / "host", "-d", "8760h",
                             "-ca", dir / "root", "-dns", "b.example", "-dns", "a.example", "-ip", "10.1.2.3",
                             "-ip", "::ffff:192.0.2.1", "-ip", "2001:db8::1", "-usage", "server-auth",
                             "-usage", "code-signing", "-usage", "server-auth"});
  ASSERT_EQ(leaf.status, 0) << leaf.err;
  EXPECT_EQ(ca.err + leaf.err, "");
  const std::int64_t after = std::time(nullptr);

  for (const char* base : {"root", "host"}) {
    EXPECT_EQ(fileMode(dir / (std::string(base) + ".key")), 0600) << base;
    EXPECT_EQ(fileMode(dir / (std::string(base) + ".crt")), 0644) << base;
    std::string key = slurp(dir / (std::string(base) + ".key"));
    EXPECT_EQ(key.rfind("-----BEGIN PRIVATE KEY-----\n", 0), 0u) << key;
  }
  auto verify = Exec("openssl", {"verify", "-CAfile", dir / "root.crt", dir / "host.crt"});
  EXPECT_EQ(verify.status, 0) << verify.out << verify.err;

  X509Ptr root = loadCert(dir / "root.crt"), host = loadCert(dir / "host.crt");
  ASSERT_TRUE(root && host);

  // The CA: self-signed, certificate signing only, CA true, no AKI, ten years.
  EXPECT_EQ(X509_get_signature_nid(root.get()), NID_ecdsa_with_SHA384);
  EXPECT_EQ(X509_get_key_usage(root.get()), static_cast<uint32_t>(KU_KEY_CERT_SIGN));
  EXPECT_EQ(critical(root.get(), NID_key_usage), 1);
  EXPECT_EQ(critical(root.get(), NID_basic_constraints), 1);
  EXPECT_EQ(X509_check_ca(root.get()), 1);
  EXPECT_EQ(critical(root.get(), NID_authority_key_identifier), -1);
  EXPECT_EQ(critical(root.get(), NID_ext_key_usage), -1);
  EXPECT_EQ(critical(root.get(), NID_subject_alt_name), -1);
  EXPECT_EQ(subjectEntries(root.get()), "[C:P:DE][O:P:Org][CN:P:root]");
  const std::int64_t caStart = toUnix(X509_get0_notBefore(root.get()));
  EXPECT_GE(caStart, before);
  EXPECT_LE(caStart, after);
  EXPECT_EQ(toUnix(X509_get0_notAfter(root.get())) - caStart, 87600LL * 3600);

  // The leaf: signed by the CA, digital signature only, no basic constraints.
  EXPECT_EQ(X509_get_signature_nid(host.get()), NID_ecdsa_with_SHA384);
  EXPECT_EQ(X509_NAME_cmp(X509_get_issuer_name(host.get()), X509_get_subject_name(root.get())), 0);
  EXPECT_EQ(X509_get_key_usage(host.get()), static_cast<uint32_t>(KU_DIGITAL_SIGNATURE));
  EXPECT_EQ(critical(host.get(), NID_key_usage), 1);
  EXPECT_EQ(critical(host.get(), NID_basic_constraints), -1);
  EXPECT_EQ(extKeyUsages(host.get()), (std::vector<int>{NID_server_auth, NID_code_sign}));
  EXPECT_EQ(altNames(host.get()),
            (std::vector<std::string>{"DNS:a.example", "DNS:b.example", "DNS:host", "IP:0a010203", "IP:c0000201",
                                      "IP:20010db8000000000000000000000001"}));
  const std::string caSki = octets(X509_get0_subject_key_id(root.get()));
  EXPECT_FALSE(caSki.empty());
  EXPECT_EQ(octets(X509_get0_authority_key_id(host.get())), caSki);
  EXPECT_FALSE(octets(X509_get0_subject_key_id(host.get())).empty());
  EXPECT_NE(octets(X509_get0_subject_key_id(host.get())), caSki);
  const std::int64_t leafStart = toUnix(X509_get0_notBefore(host.get()));
  EXPECT_GE(leafStart, caStart);
  EXPECT_EQ(toUnix(X509_get0_notAfter(host.get())) - leafStart, 8760LL * 3600);

  // Serial numbers: positive, at most 160 bits, not the same twice.
  for (X509* x : {root.get(), host.get()}) {
    BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(x), nullptr);
    EXPECT_FALSE(BN_is_negative(bn) || BN_is_zero(bn));
    EXPECT_LE(BN_num_bits(bn), 160);
    BN_free(bn);
  }
  EXPECT_NE(ASN1_INTEGER_cmp(X509_get0_serialNumber(root.get()), X509_get0_serialNumber(host.get())), 0);

  // A second run over the same files fails and leaves them alone.
  const std::string keyBefore = slurp(dir / "host.key");
  auto again = Exec(gencrt(), {"cert", "-cn", "host", "-c", "DE", "-o", "Org", "-out", dir / "host", "-d", "1h"});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.err, "error: could not create the private key: open " + (dir / "host.key") + ": file exists\n");
  EXPECT_EQ(slurp(dir / "host.key"), keyBefore);
}

TEST(Gencrt, RsaCaAndSubjectTextsAsGiven) {
  TempDir dir;
  const std::string longCn(80, 'x');  // beyond the 64 characters of the X.520 upper bound
  auto ca = Exec(gencrt(), {"ca", "-cn", longCn, "-c", "Germany", "-o", "A&B", "-o", "Two", "-ou", "Ünit", "-out",
                           dir / "rsa", "-key-algo", "rsa", "-nb", "2030-01-01T00:00:00+02:00", "-na",
                           "2060-06-30T12:00:00Z", "-d", "1h"});
  ASSERT_EQ(ca.status, 0) << ca.err;
  EXPECT_EQ(ca.err, "warning: ignored -d as -na was passed\n");
  X509Ptr x = loadCert(dir / "rsa.crt");
  ASSERT_TRUE(x);
  EXPECT_EQ(X509_get_signature_nid(x.get()), NID_sha256WithRSAEncryption);
  EXPECT_EQ(EVP_PKEY_get_bits(X509_get0_pubkey(x.get())), 2048);
  EXPECT_EQ(subjectEntries(x.get()), "[C:P:Germany][O:U:A&B,O:P:Two][OU:U:Ünit][CN:P:" + longCn + "]");
  EXPECT_EQ(toUnix(X509_get0_notBefore(x.get())), cert::DaysFromCivil(2029, 12, 31) * 86400 + 22 * 3600);
  EXPECT_EQ(toUnix(X509_get0_notAfter(x.get())), cert::DaysFromCivil(2060, 6, 30) * 86400 + 12 * 3600);

  auto leaf = Exec(gencrt(), {"cert", "-cn", "leaf", "-c", "DE", "-o", "O", "-out", dir / "leaf", "-ca", dir / "rsa",
                             "-nb", "2031-01-01T00:00:00Z", "-d", "24h"});
  ASSERT_EQ(leaf.status, 0) << leaf.err;
  X509Ptr l = loadCert(dir / "leaf.crt");
  EXPECT_EQ(X509_get_signature_nid(l.get()), NID_sha256WithRSAEncryption);
  EXPECT_EQ(critical(l.get(), NID_subject_alt_name), -1);  // no -dns/-ip: the CN is not copied
  auto verify = Exec("openssl", {"verify", "-attime", "1924992000" /* 2031-01-01 */, "-CAfile", dir / "rsa.crt",
                                dir / "leaf.crt"});
  EXPECT_EQ(verify.status, 0) << verify.out << verify.err;
}

// CA files in the forms the tool reads, and the ways they can be wrong.
TEST(Gencrt, CaFiles) {
  TempDir dir;
  for (auto [base, algo] : {std::pair{"ec", "ecdsa"}, std::pair{"rsa", "rsa"}}) {
    auto r = Exec(gencrt(), {"ca", "-cn", base, "-c", "DE", "-o", "O", "-out", dir / base, "-d", "1000h",
                            "-key-algo", algo});
    ASSERT_EQ(r.status, 0) << r.err;
  }
  auto write = [&](const std::string& name, const std::string& content) {
    std::ofstream(dir / name, std::ios::binary) << content;
  };
  // SEC 1 / PKCS #1 forms of the keys.
  for (const char* base : {"ec", "rsa"}) {
    auto r = Exec("openssl", {"pkey", "-in", dir / (std::string(base) + ".key"), "-traditional", "-out",
                             dir / (std::string(base) + "-trad.key")});
    ASSERT_EQ(r.status, 0) << r.err;
    write(std::string(base) + "-trad.crt", slurp(dir / (std::string(base) + ".crt")));
  }
  write("mixed.key", slurp(dir / "rsa.key"));  // a key of another CA
  write("mixed.crt", slurp(dir / "ec.crt"));
  write("nopem.key", "no PEM here\n");
  write("nopem.crt", slurp(dir / "ec.crt"));
  write("badder.key", slurp(dir / "ec.key"));
  write("badder.crt", "-----BEGIN CERTIFICATE-----\nAAECAwQ=\n-----END CERTIFICATE-----\n");
  write("nocrt.key", slurp(dir / "ec.key"));

  struct Case {
    std::string ca;
    int status;
    std::string err;  // the whole of standard error
  };
  const std::vector<Case> cases = {
      {"ec", 0, ""},
      {"ec-trad", 0, ""},  // "EC PRIVATE KEY"
      {"rsa-trad", 1, "error: could not parse the CA private key: unsupported private key type: RSA PRIVATE KEY\n"},
      {"mixed", 1, "error: could not generate the certificate: the CA private key does not belong to the CA certificate\n"},
      {"nopem", 1, "error: could not decode the private key block\n"},
      {"badder", 1, "error: could not parse the CA certificate: malformed certificate\n"},
      {"nocrt", 1, "error: could not read the CA certificate: open " + (dir / "nocrt.crt") + ": no such file or directory\n"},
      {"absent", 1, "error: could not read the CA private key: open " + (dir / "absent.key") + ": no such file or directory\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ca);
    const std::string out = dir / ("leaf-" + c.ca);
    auto r = Exec(gencrt(), {"cert", "-cn", "leaf", "-c", "DE", "-o", "O", "-out", out, "-d", "10h", "-ca", dir / c.ca});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(exists(out + ".key"), c.status == 0);
    EXPECT_EQ(exists(out + ".crt"), c.status == 0);
    if (c.status == 0) {
      auto v = Exec("openssl", {"verify", "-CAfile", dir / (c.ca + ".crt"), out + ".crt"});
      EXPECT_EQ(v.status, 0) << v.out << v.err;
    }
  }
}

TEST(Gencrt, RefusesBadInput) {
  TempDir dir;
  auto ca = Exec(gencrt(), {"ca", "-cn", "root", "-c", "DE", "-o", "Org", "-out", dir / "root", "-d", "87600h"});
  ASSERT_EQ(ca.status, 0) << ca.err;
  const std::string out = dir / "x";
  const std::vector<std::string> ok = {"-cn", "x", "-c", "DE", "-o", "O", "-out", out};

  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;  // a line that standard error must hold
  };
  const std::vector<Case> cases = {
      {{}, 2, " is a tool for generating certificates.\n"},
      {{"sign"}, 2, "\tcert   generate a regular certificate\n"},
      {{"ca", "-h"}, 0, "  -key-algo string\n"},
      {{"cert", "-ip", "300.1.1.1"}, 2, "invalid value \"300.1.1.1\" for flag -ip: could not parse IP\n"},
      {{"ca", "-dns", "a.example"}, 2, "flag provided but not defined: -dns\n"},
      {{"ca", "-d", "5x"}, 2, "invalid value \"5x\" for flag -d: parse error\n"},
      {{"ca", "-nb", "2024-13-01T00:00:00Z"}, 2, "invalid value \"2024-13-01T00:00:00Z\" for flag -nb: "},
      {{"ca", "-cn"}, 2, "flag needs an argument: -cn\n"},
      {{"ca", "-c", "DE", "-o", "O", "-out", out, "-d", "1h"}, 1, "error: -cn is required\n"},
      {{"ca", "-cn", "x", "-o", "O", "-out", out, "-d", "1h"}, 1, "error: -c is required\n"},
      {{"ca", "-cn", "x", "-c", "DE", "-o", "O", "-d", "1h"}, 1, "error: -out is required\n"},
      {{"ca", "-cn", "x", "-c", "DE", "-out", out, "-d", "1h"}, 1, "error: -o is required\n"},
      {withFlags({"ca"}, ok), 1, "error: -na is required when no -d is passed\n"},
      {withFlags({"ca", "-nb", "2024-01-02T00:00:00Z", "-na", "2024-01-01T23:59:59Z"}, ok), 1,
       "error: end date is before the start date\n"},
      {withFlags({"ca", "-d", "-1h"}, ok), 1, "error: end date is before the start date\n"},
      {withFlags({"ca", "-d", "1h", "-key-algo", "dsa"}, ok), 1,
       "error: could not generate the certificate key: unsupported algorithm: dsa\n"},
      {withFlags({"cert", "-d", "1h", "-usage", "email"}, ok), 1, "error: unknown key usage: email\n"},
      {withFlags({"cert", "-d", "876000h", "-ca", dir / "root"}, ok), 1, "error: certificate expires after ("},
      {withFlags({"cert", "-nb", "2020-01-01T00:00:00Z", "-d", "1h", "-ca", dir / "root"}, ok), 1,
       "error: certificate starts before (2020-01-01 00:00:00 +0000 UTC) its parent ("},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& a : c.args) shown += a + " ";
    SCOPED_TRACE(shown);
    auto r = Exec(gencrt(), c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(exists(out + ".key") || exists(out + ".crt"));
  }
}

TEST(Gencrt, DurationAndTimeForms) {
  struct Dur {
    std::string text;
    std::optional<std::int64_t> ns;
  };
  const std::int64_t s = 1000000000;
  for (const auto& c : std::vector<Dur>{{"87600h", 87600 * 3600 * s},
                                        {"1h30m", 5400 * s},
                                        {"1.5s", 1500000000},
                                        {"-2m", -120 * s},
                                        {"+3ms", 3000000},
                                        {"0", 0},
                                        {"1us", 1000},
                                        {"1\xc2\xb5s", 1000},
                                        {"2562047h", 2562047LL * 3600 * s},
                                        {"2562048h", std::nullopt},  // beyond 2^63 ns
                                        {"", std::nullopt},
                                        {"1", std::nullopt},
                                        {"1d", std::nullopt},
                                        {".h", std::nullopt},
                                        {"h", std::nullopt}}) {
    auto d = cert::ParseDuration(c.text);
    EXPECT_EQ(d.has_value(), c.ns.has_value()) << c.text;
    if (d && c.ns) {
      EXPECT_EQ(*d, *c.ns) << c.text;
    }
  }
  struct When {
    std::string text;
    std::optional<std::int64_t> unix;
  };
  for (const auto& c : std::vector<When>{{"1970-01-01T00:00:00Z", 0},
                                         {"2024-02-29T12:00:00.75Z", 1709208000},
                                         {"2024-03-01T01:00:00+01:00", 1709251200},
                                         {"1969-12-31T23:59:59Z", -1},
                                         {"2023-02-29T00:00:00Z", std::nullopt},
                                         {"2024-01-01 00:00:00Z", std::nullopt},
                                         {"2024-01-01T00:00:00", std::nullopt},
                                         {"2024-01-01T24:00:00Z", std::nullopt},
                                         {"2024-01-01T00:00:00+0100", std::nullopt}}) {
    auto t = cert::ParseRFC3339(c.text);
    EXPECT_EQ(t.has_value(), c.unix.has_value()) << c.text;
    if (t && c.unix) {
      EXPECT_EQ(*t, *c.unix) << c.text;
    }
  }
  EXPECT_EQ(cert::FormatTime(1709208000), "2024-02-29 12:00:00 +0000 UTC");
}

}  // namespace
