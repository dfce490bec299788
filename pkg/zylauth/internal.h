// Helpers shared by the files of the package.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/util/zerr/error.h"

namespace zylauth::detail {

void Exit(int status);
void Sleep(std::chrono::milliseconds d);
void BeforeRename();
// Standard output / error, flushed at once.
void Out(std::string_view text);
void Err(std::string_view text);

struct HttpReply {
  long status = 0;
  std::string body;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::string contentType;  // "" sends none
  std::string body;
  bool close = false;  // ask the server to close the connection after the answer
  std::string proxy;   // "" = the default client (which honours the usual proxy variables)
  std::string caFile;  // "" = system roots
  std::chrono::milliseconds timeout{0};  // the whole request's bound; 0: none
};

// One request with libcurl; the error text names what failed.
zerr::Result<HttpReply> Do(const HttpRequest& r);
// Whether a proxy address can be used; the parse error's text when not.
zerr::Error ParseProxy(const std::string& value);
// The proxy of requests to the token and device-code endpoints.
std::string AuthProxy();

// application/x-www-form-urlencoded, keys in the order given.
std::string FormEncode(const std::vector<std::pair<std::string, std::string>>& kv);

// Local time now, RFC 3339 with whole seconds and the zone offset.
std::string NowRFC3339();
// Unix seconds of an RFC 3339 time.
zerr::Result<std::int64_t> ParseRFC3339(std::string_view text);

}  // namespace zylauth::detail
