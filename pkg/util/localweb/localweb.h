// Checks for HTTP services that listen on this machine for its own users
// (the client's debug API, the tree copier's daemon): a web page the user
// opens must not be able to drive them. A browser names the page's site in
// Origin and Sec-Fetch-Site, and a page whose own name was rebound to a
// local address still sends that name in Host; neither gets through.
#pragma once

#include <optional>
#include <string>

#include "pkg/httpx/http.h"

namespace localweb {

// Why the request is refused, or nothing when it may be served. The Host
// header must name the listening address with the listening port ("localhost"
// too when that address is a loopback one; the port may be left out only
// when it is 80; a service bound to every address takes any address literal
// and "localhost"); an Origin that is not this service's own, or a
// Sec-Fetch-Site other than "same-origin" and "none", is cross-site.
std::optional<std::string> Refusal(const httpx::Request& r, const std::string& listenHost, int port);

// Whether the address (a name or a literal, IPv6 in brackets or not) is a
// loopback one: "localhost", 127.0.0.0/8 or ::1.
bool IsLoopback(std::string host);

}  // namespace localweb
