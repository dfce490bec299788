// The handshake records of the "/ws" session: the client's first frame, the
// head the hub reads first, and the hub's answer.
#pragma once

#include <string>
#include <tuple>

#include "pkg/util/zjson/json.h"

namespace model {

// The client's first frame. "type" is "auth", or "private_auth" from a
// client in global mode; every other key is always written.
struct WsAuth {
  std::string Type;
  bool Onprem = false;
  std::string Pair;
  bool VPN = false;
  std::string Token;  // the single-sign-on access token
  std::string Name;
  std::string Email;

  static constexpr auto zjson_fields() {
    return std::make_tuple(zjson::F("type", &WsAuth::Type, zjson::OmitEmpty), zjson::F("onprem", &WsAuth::Onprem),
                           zjson::F("pair", &WsAuth::Pair), zjson::F("vpn", &WsAuth::VPN),
                           zjson::F("token", &WsAuth::Token), zjson::F("name", &WsAuth::Name),
                           zjson::F("email", &WsAuth::Email));
  }
};

// The common head of a handshake frame.
struct PartWsm {
  std::string Type;
  bool Onprem = false;
  std::string Pair;
  bool VPN = false;

  static constexpr auto zjson_fields() {
    return std::make_tuple(zjson::F("type", &PartWsm::Type), zjson::F("onprem", &PartWsm::Onprem),
                           zjson::F("pair", &PartWsm::Pair), zjson::F("vpn", &PartWsm::VPN));
  }
};

// The hub's answer to a handshake frame: Reply is "yes", "no" or "mismatch".
struct WsAuthReply {
  std::string Type = "auth_reply";
  std::string Reply;

  static constexpr auto zjson_fields() {
    return std::make_tuple(zjson::F("type", &WsAuthReply::Type), zjson::F("reply", &WsAuthReply::Reply));
  }
};

}  // namespace model
