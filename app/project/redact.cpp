// Redaction of secrets in text that is logged or echoed back.
#include <algorithm>
#include <array>
#include <string>
#include <string_view>

#include "app/project/fold.h"
#include "app/project/runner.h"

namespace project {
namespace {

constexpr std::string_view kMark = "[redacted]";

// JSON member names whose values are secrets.
constexpr std::array<std::string_view, 14> kSecretKeys = {
    "key",          "cloud_key",  "private_key",   "ssh_private_key", "sshPrivateKey", "secret",       "client_secret",
    "password",     "token",      "access_token", "refresh_token",   "credentials",   "google_credentials", "GCredential"};

// Environment-style assignments whose values are secrets.
constexpr std::array<std::string_view, 4> kSecretVars = {"TF_VAR_cloud_key=", "AWS_SECRET_ACCESS_KEY=",
                                                         "ARM_CLIENT_SECRET=", "TF_VAR_google_credentials="};

bool isSecretKey(std::string_view k) {
  for (auto s : kSecretKeys)
    if (EqualFold(k, s)) return true;
  return false;
}

// End of the JSON string that opens at i (the index after its closing
// quote), or npos when it does not close.
size_t stringEnd(std::string_view t, size_t i) {
  for (size_t j = i + 1; j < t.size(); ++j) {
    if (t[j] == '\\') ++j;
    else if (t[j] == '"') return j + 1;
  }
  return std::string_view::npos;
}

// End of the object or list that opens at i, or npos.
size_t nestedEnd(std::string_view t, size_t i) {
  int depth = 0;
  for (size_t j = i; j < t.size(); ++j) {
    char c = t[j];
    if (c == '"') {
      size_t e = stringEnd(t, j);
      if (e == std::string_view::npos) return e;
      j = e - 1;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (--depth == 0) return j + 1;
    }
  }
  return std::string_view::npos;
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Replaces the values of secret JSON members.
std::string redactMembers(std::string_view t) {
  std::string out;
  out.reserve(t.size());
  size_t i = 0;
  while (i < t.size()) {
    if (t[i] != '"') {
      out += t[i++];
      continue;
    }
    size_t e = stringEnd(t, i);
    if (e == std::string_view::npos) {
      out.append(t.substr(i));
      break;
    }
    std::string_view key = t.substr(i + 1, e - i - 2);
    out.append(t.substr(i, e - i));
    i = e;
    size_t j = i;
    while (j < t.size() && isSpace(t[j])) ++j;
    if (j >= t.size() || t[j] != ':' || !isSecretKey(key)) continue;
    ++j;
    while (j < t.size() && isSpace(t[j])) ++j;
    out.append(t.substr(i, j - i));
    i = j;
    if (i >= t.size()) break;
    size_t end;
    if (t[i] == '"') end = stringEnd(t, i);
    else if (t[i] == '{' || t[i] == '[') end = nestedEnd(t, i);
    else continue;  // numbers and literals are no secrets
    out += '"';
    out += kMark;
    out += '"';
    if (end == std::string_view::npos) return out;  // unterminated: the rest goes
    i = end;
  }
  return out;
}

// Replaces PEM private-key blocks (to the end when a block does not end).
std::string redactPem(std::string_view t) {
  std::string out;
  size_t i = 0;
  for (;;) {
    size_t tag = t.find("PRIVATE KEY-----", i);
    if (tag == std::string_view::npos) break;
    // A "-----BEGIN" that opens this block lies at most 64 bytes before
    // the tag and after the previous block: only that window is searched,
    // so many tags cost time in proportion to the text, not its square.
    size_t from = std::max(i, tag >= 64 ? tag - 64 : size_t{0});
    size_t begin = t.substr(from, tag - from + 10).rfind("-----BEGIN");
    begin = begin == std::string_view::npos ? tag : from + begin;
    out.append(t.substr(i, begin - i));
    out += kMark;
    size_t end = t.find("-----END", tag);
    if (end == std::string_view::npos) return out;
    size_t close = t.find("-----", end + 8);
    if (close == std::string_view::npos) return out;
    i = close + 5;
  }
  out.append(t.substr(i));
  return out;
}

bool isB64(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' || c == '=';
}

// Replaces base64 runs that begin with "-----BEGIN" encoded, and the values
// of secret environment assignments.
std::string redactRuns(std::string_view t) {
  std::string out;
  size_t i = 0;
  while (i < t.size()) {
    if (t.substr(i).starts_with("LS0tLS1CRUdJTi")) {
      out += kMark;
      while (i < t.size() && isB64(t[i])) ++i;
      continue;
    }
    bool hit = false;
    for (auto v : kSecretVars) {
      if (t.substr(i).starts_with(v)) {
        out.append(v);
        out += kMark;
        i += v.size();
        while (i < t.size() && !isSpace(t[i]) && t[i] != '"' && t[i] != ',') ++i;
        hit = true;
        break;
      }
    }
    if (!hit) out += t[i++];
  }
  return out;
}

}  // namespace

std::string Redact(std::string_view text) { return redactRuns(redactPem(redactMembers(text))); }

}  // namespace project
