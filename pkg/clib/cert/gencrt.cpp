#include "pkg/clib/cert/gencrt.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <memory>

#include "pkg/clib/cert/timeval.h"
#include "pkg/util/zfile/zfile.h"

namespace cert {
namespace {

template <class T, auto Free>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
template <class T, auto Free>
using Ptr = std::unique_ptr<T, Deleter<T, Free>>;

using PKeyPtr = Ptr<EVP_PKEY, EVP_PKEY_free>;
using X509Ptr = Ptr<X509, X509_free>;
using BNPtr = Ptr<BIGNUM, BN_free>;
using BioPtr = Ptr<BIO, BIO_free_all>;

// Bytes that held key material are overwritten before they are released.
struct WipedBytes {
  std::string data;
  ~WipedBytes() { OPENSSL_cleanse(data.data(), data.size()); }
};

// The reason of the last OpenSSL failure; the error queue is emptied.
std::string sslReason() {
  unsigned long e = ERR_peek_last_error();
  const char* r = e != 0 ? ERR_reason_error_string(e) : nullptr;
  ERR_clear_error();
  return r != nullptr ? r : "unknown OpenSSL failure";
}

// A fatal line: the headline, and the cause after one blank.
zerr::Error fatal(std::string_view headline, std::string_view cause = {}) {
  std::string text(headline);
  if (!cause.empty()) {
    text += ' ';
    text += cause;
  }
  return zerr::Error::Msg(std::move(text));
}

zerr::Result<WipedBytes> readFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return zerr::Fail(zerr::Error::Path("open", path, errno));
  WipedBytes out;
  out.data.reserve(16 * 1024);  // PEM files are small; avoid re-allocations that leave copies behind
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      OPENSSL_cleanse(buf, sizeof buf);
      return zerr::Fail(zerr::Error::Path("read", path, err));
    }
    if (n == 0) break;
    out.data.append(buf, static_cast<size_t>(n));
  }
  OPENSSL_cleanse(buf, sizeof buf);
  ::close(fd);
  return out;
}

// The first PEM block of a text: its type and its decoded bytes.
struct PemBlock {
  std::string type;
  WipedBytes der;
};

std::optional<PemBlock> firstPemBlock(const std::string& text) {
  BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  if (!bio) return std::nullopt;
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) {
    ERR_clear_error();
    return std::nullopt;
  }
  PemBlock b;
  b.type = name;
  b.der.data.assign(reinterpret_cast<const char*>(data), static_cast<size_t>(len));
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_clear_free(data, static_cast<size_t>(len));
  return b;
}

zerr::Result<PKeyPtr> parsePrivateKey(const PemBlock& b) {
  const auto* p = reinterpret_cast<const unsigned char*>(b.der.data.data());
  const auto* end = p + b.der.data.size();
  const long len = static_cast<long>(b.der.data.size());
  if (b.type == "PRIVATE KEY") {
    Ptr<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free> p8(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, len));
    if (!p8 || p != end) {
      ERR_clear_error();
      return zerr::Fail(zerr::Error::Msg("malformed PKCS #8 private key"));
    }
    PKeyPtr key(EVP_PKCS82PKEY(p8.get()));
    if (!key) return zerr::Fail(zerr::Error::Msg("PKCS #8 private key: " + sslReason()));
    return key;
  }
  if (b.type == "EC PRIVATE KEY") {
    PKeyPtr key(d2i_PrivateKey(EVP_PKEY_EC, nullptr, &p, len));
    if (!key || p != end) {
      ERR_clear_error();
      return zerr::Fail(zerr::Error::Msg("malformed SEC 1 EC private key"));
    }
    return key;
  }
  return zerr::Fail(zerr::Error::Msg("unsupported private key type: " + b.type));
}

// Seconds since the epoch of a certificate time.
std::int64_t asnTimeToUnix(const ASN1_TIME* t) {
  struct tm tm {};
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) return 0;
  return DaysFromCivil(tm.tm_year + 1900LL, static_cast<unsigned>(tm.tm_mon + 1), static_cast<unsigned>(tm.tm_mday)) *
             86400 +
         tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec;
}

// A uniformly random integer in [1, 2^160 - 1].
BNPtr random160() {
  BNPtr max(BN_new()), r(BN_new());
  if (!max || !r || BN_set_bit(max.get(), 160) != 1 || BN_sub_word(max.get(), 1) != 1 ||
      BN_rand_range(r.get(), max.get()) != 1 || BN_add_word(r.get(), 1) != 1) {
    return nullptr;
  }
  return r;
}

// Characters that a PrintableString may hold; text with any other goes out
// as a UTF8String.
bool isPrintableString(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("'()+,-./:=? ").find(c) != std::string_view::npos;
  });
}

bool isValidUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t n;
    std::uint32_t cp;
    if ((c & 0xE0) == 0xC0) {
      n = 1, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3, cp = c & 0x07;
    } else {
      return false;
    }
    for (size_t k = 1; k <= n; ++k) {
      if (i + k >= s.size()) return false;
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    static constexpr std::uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n + 1;
  }
  return true;
}

// Adds one attribute type with all its values as a single relative
// distinguished name. The string type is chosen here and the value is set
// as given: OpenSSL's per-attribute size table (two letters for a country,
// at most 64 for a common name) is not applied.
zerr::Error addNameEntries(X509_NAME* name, int nid, const std::vector<std::string>& values) {
  for (size_t i = 0; i < values.size(); ++i) {
    const std::string& v = values[i];
    if (!isValidUtf8(v)) return zerr::Error::Msg("subject text " + v + " is not valid UTF-8");
    int type = isPrintableString(v) ? V_ASN1_PRINTABLESTRING : V_ASN1_UTF8STRING;
    if (X509_NAME_add_entry_by_NID(name, nid, type, reinterpret_cast<const unsigned char*>(v.data()),
                                   static_cast<int>(v.size()), -1, i == 0 ? 0 : -1) != 1) {
      return zerr::Error::Msg("subject: " + sslReason());
    }
  }
  return {};
}

zerr::Error addExtension(X509* x, int nid, void* value, bool critical) {
  if (X509_add1_ext_i2d(x, nid, value, critical ? 1 : 0, X509V3_ADD_DEFAULT) != 1) {
    return zerr::Error::Msg(std::string("extension ") + OBJ_nid2sn(nid) + ": " + sslReason());
  }
  return {};
}

// The digest that goes with a signing key; null for keys that sign whole
// messages (Ed25519).
zerr::Result<const EVP_MD*> digestFor(EVP_PKEY* key) {
  switch (EVP_PKEY_get_base_id(key)) {
    case EVP_PKEY_RSA:
      return EVP_sha256();
    case EVP_PKEY_EC:
      switch (EVP_PKEY_get_bits(key)) {
        case 256: return EVP_sha256();
        case 384: return EVP_sha384();
        case 521: return EVP_sha512();
        default: return zerr::Fail(zerr::Error::Msg("unsupported elliptic curve of the signing key"));
      }
    case EVP_PKEY_ED25519:
      return static_cast<const EVP_MD*>(nullptr);
    default:
      return zerr::Fail(zerr::Error::Msg("unsupported signing key type"));
  }
}

struct Signer {
  X509* parent;          // the issuing certificate; null for a self-signed one
  EVP_PKEY* parentKey;
};

// Builds the certificate and signs it with the parent's key.
zerr::Result<X509Ptr> buildCertificate(Kind kind, const Options& o, std::int64_t start, std::int64_t end,
                                       EVP_PKEY* key, const std::vector<int>& ekus, const BIGNUM* serial,
                                       const std::vector<unsigned char>& ski, const Signer& signer) {
  X509Ptr x(X509_new());
  if (!x || X509_set_version(x.get(), X509_VERSION_3) != 1) return zerr::Fail(zerr::Error::Msg(sslReason()));

  Ptr<ASN1_INTEGER, ASN1_INTEGER_free> sn(BN_to_ASN1_INTEGER(serial, nullptr));
  if (!sn || X509_set_serialNumber(x.get(), sn.get()) != 1) return zerr::Fail(zerr::Error::Msg(sslReason()));

  Ptr<X509_NAME, X509_NAME_free> subject(X509_NAME_new());
  if (!subject) return zerr::Fail(zerr::Error::Msg(sslReason()));
  for (auto [nid, values] : {std::pair{NID_countryName, std::vector<std::string>{o.country}},
                             std::pair{NID_organizationName, o.organizations},
                             std::pair{NID_organizationalUnitName, o.units},
                             std::pair{NID_commonName, std::vector<std::string>{o.commonName}}}) {
    if (auto err = addNameEntries(subject.get(), nid, values)) return zerr::Fail(err);
  }
  X509_NAME* issuer = signer.parent != nullptr ? X509_get_subject_name(signer.parent) : subject.get();
  if (X509_set_subject_name(x.get(), subject.get()) != 1 || X509_set_issuer_name(x.get(), issuer) != 1) {
    return zerr::Fail(zerr::Error::Msg(sslReason()));
  }

  if (ASN1_TIME_set(X509_getm_notBefore(x.get()), static_cast<time_t>(start)) == nullptr ||
      ASN1_TIME_set(X509_getm_notAfter(x.get()), static_cast<time_t>(end)) == nullptr) {
    ERR_clear_error();
    return zerr::Fail(zerr::Error::Msg("validity time out of range"));
  }
  if (X509_set_pubkey(x.get(), key) != 1) return zerr::Fail(zerr::Error::Msg(sslReason()));

  // Key usage (critical).
  Ptr<ASN1_BIT_STRING, ASN1_BIT_STRING_free> ku(ASN1_BIT_STRING_new());
  const int kuBit = kind == Kind::CA ? 5 /* keyCertSign */ : 0 /* digitalSignature */;
  if (!ku || ASN1_BIT_STRING_set_bit(ku.get(), kuBit, 1) != 1) return zerr::Fail(zerr::Error::Msg(sslReason()));
  if (auto err = addExtension(x.get(), NID_key_usage, ku.get(), true)) return zerr::Fail(err);

  if (!ekus.empty()) {
    Ptr<EXTENDED_KEY_USAGE, EXTENDED_KEY_USAGE_free> eku(EXTENDED_KEY_USAGE_new());
    if (!eku) return zerr::Fail(zerr::Error::Msg(sslReason()));
    for (int nid : ekus) sk_ASN1_OBJECT_push(eku.get(), OBJ_nid2obj(nid));
    if (auto err = addExtension(x.get(), NID_ext_key_usage, eku.get(), false)) return zerr::Fail(err);
  }

  if (kind == Kind::CA) {
    Ptr<BASIC_CONSTRAINTS, BASIC_CONSTRAINTS_free> bc(BASIC_CONSTRAINTS_new());
    if (!bc) return zerr::Fail(zerr::Error::Msg(sslReason()));
    bc->ca = 0xFF;
    if (auto err = addExtension(x.get(), NID_basic_constraints, bc.get(), true)) return zerr::Fail(err);
  }

  Ptr<ASN1_OCTET_STRING, ASN1_OCTET_STRING_free> skid(ASN1_OCTET_STRING_new());
  if (!skid || ASN1_OCTET_STRING_set(skid.get(), ski.data(), static_cast<int>(ski.size())) != 1) {
    return zerr::Fail(zerr::Error::Msg(sslReason()));
  }
  if (auto err = addExtension(x.get(), NID_subject_key_identifier, skid.get(), false)) return zerr::Fail(err);

  if (signer.parent != nullptr) {
    if (const ASN1_OCTET_STRING* parentSki = X509_get0_subject_key_id(signer.parent)) {
      Ptr<AUTHORITY_KEYID, AUTHORITY_KEYID_free> aki(AUTHORITY_KEYID_new());
      if (!aki || (aki->keyid = ASN1_OCTET_STRING_dup(parentSki)) == nullptr) {
        return zerr::Fail(zerr::Error::Msg(sslReason()));
      }
      if (auto err = addExtension(x.get(), NID_authority_key_identifier, aki.get(), false)) return zerr::Fail(err);
    }
  }

  if (!o.dnsNames.empty() || !o.ips.empty()) {
    Ptr<GENERAL_NAMES, GENERAL_NAMES_free> san(sk_GENERAL_NAME_new_null());
    if (!san) return zerr::Fail(zerr::Error::Msg(sslReason()));
    auto push = [&](int type, int strType, const unsigned char* data, size_t len) {
      Ptr<ASN1_STRING, ASN1_STRING_free> s(ASN1_STRING_type_new(strType));
      GENERAL_NAME* gn = GENERAL_NAME_new();
      if (!s || gn == nullptr || ASN1_STRING_set(s.get(), data, static_cast<int>(len)) != 1) {
        GENERAL_NAME_free(gn);
        return false;
      }
      GENERAL_NAME_set0_value(gn, type, s.release());
      if (sk_GENERAL_NAME_push(san.get(), gn) == 0) {
        GENERAL_NAME_free(gn);
        return false;
      }
      return true;
    };
    for (const auto& d : o.dnsNames) {
      if (std::any_of(d.begin(), d.end(), [](char c) { return static_cast<unsigned char>(c) > 0x7F; })) {
        return zerr::Fail(zerr::Error::Msg("\"" + d + "\" cannot be encoded as an IA5String"));
      }
      if (!push(GEN_DNS, V_ASN1_IA5STRING, reinterpret_cast<const unsigned char*>(d.data()), d.size())) {
        return zerr::Fail(zerr::Error::Msg(sslReason()));
      }
    }
    for (const auto& ip : o.ips) {
      if (!push(GEN_IPADD, V_ASN1_OCTET_STRING, ip.data(), ip.size())) return zerr::Fail(zerr::Error::Msg(sslReason()));
    }
    if (auto err = addExtension(x.get(), NID_subject_alt_name, san.get(), false)) return zerr::Fail(err);
  }

  // A CA key that does not belong to the CA certificate would yield a
  // certificate that no verifier accepts; refuse it instead of writing one.
  if (signer.parent != nullptr && X509_check_private_key(signer.parent, signer.parentKey) != 1) {
    ERR_clear_error();
    return zerr::Fail(zerr::Error::Msg("the CA private key does not belong to the CA certificate"));
  }
  EVP_PKEY* signingKey = signer.parent != nullptr ? signer.parentKey : key;
  auto md = digestFor(signingKey);
  if (!md) return zerr::Fail(md.error());
  if (X509_sign(x.get(), signingKey, *md) <= 0) return zerr::Fail(zerr::Error::Msg(sslReason()));
  return x;
}

zerr::Result<std::string> pemEncode(const char* type, const unsigned char* der, size_t len) {
  // Secure-heap memory BIO: cleared when freed, as the text may hold a key.
  BioPtr bio(BIO_new(BIO_s_secmem()));
  if (!bio || PEM_write_bio(bio.get(), type, "", der, static_cast<long>(len)) <= 0) {
    return zerr::Fail(zerr::Error::Msg(sslReason()));
  }
  char* p = nullptr;
  long n = BIO_get_mem_data(bio.get(), &p);
  return std::string(p, static_cast<size_t>(n));
}

// A file this run created; removed again unless the run completes.
class NewFile {
 public:
  NewFile(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  ~NewFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!keep_) ::unlink(path_.c_str());
  }
  NewFile(const NewFile&) = delete;
  NewFile& operator=(const NewFile&) = delete;

  static zerr::Result<std::unique_ptr<NewFile>> Create(const std::string& path, mode_t mode) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) return zerr::Fail(zerr::Error::Path("open", path, errno));
    auto f = std::make_unique<NewFile>(path, fd);
    // The mode is exact whatever the umask: the key stays private, the
    // certificate stays readable.
    if (::fchmod(fd, mode) != 0) return zerr::Fail(zerr::Error::Path("chmod", path, errno));
    return f;
  }
  zerr::Error Write(const std::string& data) {
    if (int e = zfile::WriteAll(fd_, data); e != 0) return zerr::Error::Path("write", path_, e);
    return {};
  }
  zerr::Error Close() {
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) return zerr::Error::Path("close", path_, errno);
    return {};
  }
  void Keep() { keep_ = true; }

 private:
  std::string path_;
  int fd_;
  bool keep_ = false;
};

}  // namespace

zerr::Result<std::vector<std::uint8_t>> ParseIP(const std::string& text) {
  unsigned char buf[16];
  if (inet_pton(AF_INET, text.c_str(), buf) == 1) return std::vector<std::uint8_t>(buf, buf + 4);
  if (inet_pton(AF_INET6, text.c_str(), buf) == 1) {
    static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::equal(kMapped, kMapped + 12, buf)) return std::vector<std::uint8_t>(buf + 12, buf + 16);
    return std::vector<std::uint8_t>(buf, buf + 16);
  }
  return zerr::Fail(zerr::Error::Msg("could not parse IP"));
}

zerr::Error Generate(Kind kind, Options o, const std::function<void(std::string_view)>& warn) {
  ERR_clear_error();
  if (o.commonName.empty()) return fatal("error: -cn is required");
  if (o.country.empty()) return fatal("error: -c is required");

  if (!o.dnsNames.empty() || !o.ips.empty()) o.dnsNames.push_back(o.commonName);
  std::sort(o.dnsNames.begin(), o.dnsNames.end());

  const std::int64_t start = o.notBefore.value_or(static_cast<std::int64_t>(std::time(nullptr)));

  if (o.out.empty()) return fatal("error: -out is required");
  if (o.organizations.empty()) return fatal("error: -o is required");

  std::int64_t end;
  if (o.notAfter) {
    if (o.durationNs != 0) warn("warning: ignored -d as -na was passed");
    end = *o.notAfter;
  } else if (o.durationNs == 0) {
    return fatal("error: -na is required when no -d is passed");
  } else {
    constexpr std::int64_t kSec = 1000 * 1000 * 1000;
    std::int64_t secs = o.durationNs / kSec;
    if (o.durationNs % kSec < 0) --secs;  // whole seconds, rounded down
    end = start + secs;
  }
  if (end < start) return fatal("error: end date is before the start date");

  PKeyPtr key;
  if (o.keyAlgo == "rsa") {
    key.reset(EVP_RSA_gen(2048));
  } else if (o.keyAlgo == "ecdsa") {
    key.reset(EVP_EC_gen("P-384"));
  } else {
    return fatal("error: could not generate the certificate key:", "unsupported algorithm: " + o.keyAlgo);
  }
  if (!key) return fatal("error: could not generate the certificate key:", sslReason());

  std::vector<int> ekus;
  if (kind == Kind::Leaf) {
    for (const auto& u : o.usages) {
      int nid;
      if (u == "server-auth") {
        nid = NID_server_auth;
      } else if (u == "code-signing") {
        nid = NID_code_sign;
      } else {
        return fatal("error: unknown key usage:", u);
      }
      if (std::find(ekus.begin(), ekus.end(), nid) == ekus.end()) ekus.push_back(nid);
    }
  }

  BNPtr serial = random160();
  BNPtr skiNum = random160();
  if (!serial || !skiNum) return fatal("error: could not generate the serial number:", sslReason());
  std::vector<unsigned char> ski(static_cast<size_t>(BN_num_bytes(skiNum.get())));
  BN_bn2bin(skiNum.get(), ski.data());

  PKeyPtr caKey;
  X509Ptr caCert;
  std::int64_t parentStart = start, parentEnd = end;
  if (kind == Kind::Leaf && !o.ca.empty()) {
    auto keyText = readFile(o.ca + ".key");
    if (!keyText) return fatal("error: could not read the CA private key:", keyText.error().text());
    auto keyBlock = firstPemBlock(keyText->data);
    if (!keyBlock) return fatal("error: could not decode the private key block");
    auto parsedKey = parsePrivateKey(*keyBlock);
    if (!parsedKey) return fatal("error: could not parse the CA private key:", parsedKey.error().text());
    caKey = std::move(*parsedKey);

    auto certText = readFile(o.ca + ".crt");
    if (!certText) return fatal("error: could not read the CA certificate:", certText.error().text());
    auto certBlock = firstPemBlock(certText->data);
    if (!certBlock) return fatal("error: could not decode the certificate block");
    const auto* p = reinterpret_cast<const unsigned char*>(certBlock->der.data.data());
    caCert.reset(d2i_X509(nullptr, &p, static_cast<long>(certBlock->der.data.size())));
    if (!caCert) {
      ERR_clear_error();
      return fatal("error: could not parse the CA certificate:", "malformed certificate");
    }
    parentStart = asnTimeToUnix(X509_get0_notBefore(caCert.get()));
    parentEnd = asnTimeToUnix(X509_get0_notAfter(caCert.get()));
  }

  if (start < parentStart) {
    return fatal("error: certificate starts before (" + FormatTime(start) + ") its parent (" +
                 FormatTime(parentStart) + ")");
  }
  if (end > parentEnd) {
    return fatal("error: certificate expires after (" + FormatTime(end) + ") its parent (" + FormatTime(parentEnd) +
                 ")");
  }

  auto cert = buildCertificate(kind, o, start, end, key.get(), ekus, serial.get(), ski,
                               Signer{caCert.get(), caKey.get()});
  if (!cert) return fatal("error: could not generate the certificate:", cert.error().text());

  auto keyFile = NewFile::Create(o.out + ".key", 0600);
  if (!keyFile) return fatal("error: could not create the private key:", keyFile.error().text());
  auto certFile = NewFile::Create(o.out + ".crt", 0644);
  if (!certFile) return fatal("error: could not create the certificate:", certFile.error().text());

  WipedBytes keyDer;
  {
    Ptr<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free> p8(EVP_PKEY2PKCS8(key.get()));
    unsigned char* der = nullptr;
    int n = p8 ? i2d_PKCS8_PRIV_KEY_INFO(p8.get(), &der) : -1;
    if (n <= 0) return fatal("error: could not serialize the private key:", sslReason());
    keyDer.data.assign(reinterpret_cast<const char*>(der), static_cast<size_t>(n));
    OPENSSL_clear_free(der, static_cast<size_t>(n));
  }
  {
    auto pem = pemEncode("PRIVATE KEY", reinterpret_cast<const unsigned char*>(keyDer.data.data()), keyDer.data.size());
    if (!pem) return fatal("error: could not encode the private key:", pem.error().text());
    WipedBytes keyPem{std::move(*pem)};
    if (auto err = (*keyFile)->Write(keyPem.data)) return fatal("error: could not encode the private key:", err.text());
  }
  {
    unsigned char* der = nullptr;
    int n = i2d_X509(cert->get(), &der);
    if (n <= 0) return fatal("error: could not encode the certificate:", sslReason());
    auto pem = pemEncode("CERTIFICATE", der, static_cast<size_t>(n));
    OPENSSL_free(der);
    if (!pem) return fatal("error: could not encode the certificate:", pem.error().text());
    if (auto err = (*certFile)->Write(*pem)) return fatal("error: could not encode the certificate:", err.text());
  }
  if (auto err = (*keyFile)->Close()) return fatal("error: could not encode the private key:", err.text());
  if (auto err = (*certFile)->Close()) return fatal("error: could not encode the certificate:", err.text());
  (*keyFile)->Keep();
  (*certFile)->Keep();
  return {};
}

}  // namespace cert
