// Records, settings, error kinds and the process seams of single sign-on.
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "pkg/util/envstore/envstore.h"
#include "pkg/idtoken/settings.h"
#include "pkg/zylauth/internal.h"
#include "pkg/zylauth/zylauth.h"

namespace zylauth {
namespace {

std::mutex mu;
std::optional<Settings> current;
Hooks hooks;

using json = nlohmann::ordered_json;

// One member of a record: its key and how it is read from a JSON value;
// false when the value does not fit the member's type.
template <class T>
struct Member {
  const char* key;
  bool (*read)(const json& v, T& rec);
};

bool str(const json& v, std::string& out) {
  if (!v.is_string()) return false;
  out = v.get<std::string>();
  return true;
}
bool num(const json& v, double& out) {
  if (!v.is_number()) return false;
  out = v.get<double>();
  return true;
}
bool integer(const json& v, std::int64_t& out) {
  if (v.is_number_integer()) {
    out = v.get<std::int64_t>();
    return true;
  }
  if (v.is_number_float()) {  // an integer written with a fraction does not fit
    double d = v.get<double>();
    if (d != std::floor(d) || std::fabs(d) > 9.2e18) return false;
    out = static_cast<std::int64_t>(d);
    return true;
  }
  return false;
}

const char* typeName(const json& v) {
  switch (v.type()) {
    case json::value_t::string: return "string";
    case json::value_t::boolean: return "bool";
    case json::value_t::array: return "array";
    case json::value_t::object: return "object";
    case json::value_t::null: return "null";
    default: return "number";
  }
}

// Reads the members of an object in document order. Unknown keys are
// skipped; null leaves a member as it was. A value that does not fit is an
// error in strict mode (the members before it stay set), else skipped.
template <class T, size_t N>
zerr::Error readObject(const json& doc, const Member<T> (&members)[N], T& rec, const char* record, bool strict) {
  if (!doc.is_object()) {
    return zerr::Error::Msg(std::string("json: cannot unmarshal ") + typeName(doc) + " into Go value of type zylauth." +
                            record);
  }
  zerr::Error first;
  for (const auto& [key, value] : doc.items()) {
    for (const auto& m : members) {
      if (key != m.key) continue;
      if (value.is_null()) break;
      if (!m.read(value, rec)) {
        auto err = zerr::Error::Msg(std::string("json: cannot unmarshal ") + typeName(value) +
                                    " into Go struct field " + record + "." + m.key + " of wrong type");
        if (strict) return err;
        if (!first) first = err;
      }
      break;
    }
  }
  return first;
}

json parse(std::string_view text, zerr::Error& err) {
  json doc = json::parse(text, nullptr, false);
  if (doc.is_discarded()) err = zerr::Error::Msg("invalid character in JSON text");
  return doc;
}

const Member<IDToken> idMembers[] = {
    {"email", [](const json& v, IDToken& r) { return str(v, r.Email); }},
    {"exp", [](const json& v, IDToken& r) { return num(v, r.Exp); }},
    {"aud", [](const json& v, IDToken& r) { return str(v, r.Aud); }},
    {"email_verified",
     [](const json& v, IDToken& r) {
       if (!v.is_boolean()) return false;
       r.Email_verified = v.get<bool>();
       return true;
     }},
    {"iat", [](const json& v, IDToken& r) { return num(v, r.Iat); }},
    {"iss", [](const json& v, IDToken& r) { return str(v, r.Iss); }},
    {"sub", [](const json& v, IDToken& r) { return str(v, r.Sub); }},
    {"user", [](const json& v, IDToken& r) { return str(v, r.Name); }},
};

const Member<PKCEResponse> pkceMembers[] = {
    {"access_token", [](const json& v, PKCEResponse& r) { return str(v, r.AccessToken); }},
    {"expires_in", [](const json& v, PKCEResponse& r) { return integer(v, r.ExpiresIn); }},
    {"id_token", [](const json& v, PKCEResponse& r) { return str(v, r.IDToken); }},
    {"scope", [](const json& v, PKCEResponse& r) { return str(v, r.Scope); }},
    {"token_type", [](const json& v, PKCEResponse& r) { return str(v, r.TokenType); }},
    {"refresh_token", [](const json& v, PKCEResponse& r) { return str(v, r.RefreshToken); }},
    {"error", [](const json& v, PKCEResponse& r) { return str(v, r.Error); }},
    {"error_description", [](const json& v, PKCEResponse& r) { return str(v, r.ErrorDescription); }},
};

const Member<RefreshResponse> refreshMembers[] = {
    {"access_token", [](const json& v, RefreshResponse& r) { return str(v, r.AccessToken); }},
    {"expires_in", [](const json& v, RefreshResponse& r) { return str(v, r.ExpiresIn); }},
    {"id_token", [](const json& v, RefreshResponse& r) { return str(v, r.IDToken); }},
    {"scope", [](const json& v, RefreshResponse& r) { return str(v, r.Scope); }},
    {"token_type", [](const json& v, RefreshResponse& r) { return str(v, r.TokenType); }},
    {"error", [](const json& v, RefreshResponse& r) { return str(v, r.Error); }},
    {"error_description", [](const json& v, RefreshResponse& r) { return str(v, r.ErrorDescription); }},
};

const Member<DeviceCodeResponse> deviceMembers[] = {
    {"device_code", [](const json& v, DeviceCodeResponse& r) { return str(v, r.DeviceCode); }},
    {"user_code", [](const json& v, DeviceCodeResponse& r) { return str(v, r.UserCode); }},
    {"verification_uri", [](const json& v, DeviceCodeResponse& r) { return str(v, r.VerificationUri); }},
    {"verification_uri_complete",
     [](const json& v, DeviceCodeResponse& r) { return str(v, r.VerificationUriComplete); }},
    {"expires_in", [](const json& v, DeviceCodeResponse& r) { return integer(v, r.ExpiresIn); }},
    {"interval", [](const json& v, DeviceCodeResponse& r) { return integer(v, r.Internal); }},
};

template <class T, size_t N>
zerr::Error readNested(const json& v, std::optional<T>& slot, const Member<T> (&members)[N], const char* record) {
  T rec = slot.value_or(T{});
  auto err = readObject(v, members, rec, record, true);
  slot = rec;
  return err;
}

const Member<ZylTokenFormat> recordMembers[] = {
    {"updated", [](const json& v, ZylTokenFormat& r) { return str(v, r.Updated); }},
    {"alias", [](const json& v, ZylTokenFormat& r) { return str(v, r.Alias); }},
    {"email", [](const json& v, ZylTokenFormat& r) { return str(v, r.Email); }},
    {"refresh_token", [](const json& v, ZylTokenFormat& r) { return str(v, r.RefreshToken); }},
    {"token", [](const json& v, ZylTokenFormat& r) { return str(v, r.Token_hash); }},
    {"auth_scheme", [](const json& v, ZylTokenFormat& r) { return str(v, r.Scheme); }},
    {"endpoint", [](const json& v, ZylTokenFormat& r) { return str(v, r.ApiEndpointUrl); }},
    {"id_token", [](const json& v, ZylTokenFormat& r) { return !readNested(v, r.Token, idMembers, "IDToken"); }},
    {"pkce_response",
     [](const json& v, ZylTokenFormat& r) { return !readNested(v, r.Pkce, pkceMembers, "PKCEResponse"); }},
};

// A number as the file keeps it: whole values without a fraction.
json number(double d) {
  if (d == std::floor(d) && std::fabs(d) < 1e15) return static_cast<std::int64_t>(d);
  return d;
}

// Escapes what the file's writers have always escaped inside strings.
std::string escapeHtml(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '<') out += "\\u003c";
    else if (c == '>') out += "\\u003e";
    else if (c == '&') out += "\\u0026";
    else if (c == '\xE2' && i + 2 < s.size() && s[i + 1] == '\x80' && (s[i + 2] == '\xA8' || s[i + 2] == '\xA9')) {
      out += s[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

Settings Settings::FromEnv() {
  Settings s;
  auto env = [](const char* name) -> std::optional<std::string> {
    auto v = envstore::Lookup(name);
    if (!v || v->empty()) return std::nullopt;
    return v;
  };
  if (auto v = env("ZYLVANTA_SSO_TENANT")) {
    s.tenant = *v;
    while (s.tenant.ends_with("/")) s.tenant.pop_back();
  }
  if (auto v = env("ZYLVANTA_SSO_CLIENT_ID")) s.clientId = *v;
  if (auto v = env("ZYLVANTA_SSO_AUDIENCE")) s.audience = *v;
  if (auto v = env("ZYLVANTA_SSO_SCOPE")) s.scope = *v;
  if (auto v = env("ZYLVANTA_SSO_SITE")) s.site = *v;
  if (auto v = env("ZYLVANTA_SSO_INTERNET_PROBE")) s.internetProbe = *v;
  if (auto v = env("ZYLVANTA_SSO_CA_FILE")) s.caFile = *v;
  if (auto v = env("ZYLVANTA_SSO_POLL_PAUSE"))
    if (auto d = idtoken::ParseDuration(*v)) s.devicePause = *d;
  if (auto v = env("ZYLVANTA_SSO_PROBE_TIMEOUT"))
    if (auto d = idtoken::ParseDuration(*v); d && d->count() > 0) s.probeTimeout = *d;
  return s;
}

Settings Current() {
  std::lock_guard lk(mu);
  if (!current) current = Settings::FromEnv();
  return *current;
}

void Configure(Settings s) {
  std::lock_guard lk(mu);
  current = std::move(s);
}

void SetHooks(Hooks h) {
  std::lock_guard lk(mu);
  hooks = std::move(h);
}

namespace detail {

void Exit(int status) {
  std::function<void(int)> f;
  {
    std::lock_guard lk(mu);
    f = hooks.exit;
  }
  if (f) return f(status);
  std::fflush(nullptr);
  std::_Exit(status);
}

void Sleep(std::chrono::milliseconds d) {
  std::function<void(std::chrono::milliseconds)> f;
  {
    std::lock_guard lk(mu);
    f = hooks.sleep;
  }
  if (f) return f(d);
  std::this_thread::sleep_for(d);
}

void BeforeRename() {
  std::function<void()> f;
  {
    std::lock_guard lk(mu);
    f = hooks.beforeRename;
  }
  if (f) f();
}

void Out(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void Err(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

}  // namespace detail

std::string GetToken(const ZylTokenFormat& r) { return r.Pkce ? r.Pkce->AccessToken : ""; }
std::string GetEmail(const ZylTokenFormat& r) { return r.Token ? r.Token->Email : ""; }
std::string GetUser(const ZylTokenFormat& r) { return r.Token ? r.Token->Name : ""; }

std::string EncodeRecord(const ZylTokenFormat& r) {
  json doc = json::object();
  doc["updated"] = r.Updated;
  if (!r.Alias.empty()) doc["alias"] = r.Alias;
  doc["email"] = r.Email;
  if (!r.RefreshToken.empty()) doc["refresh_token"] = r.RefreshToken;
  if (!r.Token_hash.empty()) doc["token"] = r.Token_hash;
  if (!r.Scheme.empty()) doc["auth_scheme"] = r.Scheme;
  if (!r.ApiEndpointUrl.empty()) doc["endpoint"] = r.ApiEndpointUrl;
  if (r.Token) {
    const IDToken& t = *r.Token;
    doc["id_token"] = json{{"email", t.Email},  {"exp", number(t.Exp)}, {"aud", t.Aud}, {"email_verified", t.Email_verified},
                           {"iat", number(t.Iat)}, {"iss", t.Iss},        {"sub", t.Sub}, {"user", t.Name}};
  }
  if (r.Pkce) {
    const PKCEResponse& p = *r.Pkce;
    doc["pkce_response"] = json{{"access_token", p.AccessToken}, {"expires_in", p.ExpiresIn},
                                {"id_token", p.IDToken},         {"scope", p.Scope},
                                {"token_type", p.TokenType},     {"refresh_token", p.RefreshToken},
                                {"error", p.Error},              {"error_description", p.ErrorDescription}};
  }
  return escapeHtml(doc.dump(4, ' ', false, json::error_handler_t::replace));
}

zerr::Error DecodeRecord(std::string_view text, ZylTokenFormat& out) {
  zerr::Error err;
  json doc = parse(text, err);
  if (err) return err;
  return readObject(doc, recordMembers, out, "ZylTokenFormat", true);
}

zerr::Error DecodePKCE(std::string_view text, PKCEResponse& out, bool strict) {
  zerr::Error err;
  json doc = parse(text, err);
  if (err) return err;
  return readObject(doc, pkceMembers, out, "PKCEResponse", strict);
}

zerr::Error DecodeRefresh(std::string_view text, RefreshResponse& out) {
  zerr::Error err;
  json doc = parse(text, err);
  if (err) return err;
  return readObject(doc, refreshMembers, out, "RefreshResponse", false);
}

zerr::Error DecodeDeviceCode(std::string_view text, DeviceCodeResponse& out) {
  zerr::Error err;
  json doc = parse(text, err);
  if (err) return err;
  return readObject(doc, deviceMembers, out, "DeviceCodeResponse", true);
}

zerr::Error KindError(ErrorKind k, std::string_view note, std::int64_t code) {
  const char* words = "authorization error";
  switch (k) {
    case ErrorKind::authorization: words = "authorization error"; break;
    case ErrorKind::refresh: words = "refresh error"; break;
    case ErrorKind::tokenInvalid: words = "token invalid error"; break;
    case ErrorKind::tokenIssuedAt: words = "token issued at error"; break;
  }
  std::string text = words;
  if (!note.empty()) text += ": " + std::string(note);
  return zerr::Error::Msg(std::move(text), code);
}

}  // namespace zylauth
