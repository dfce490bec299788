// The endpoint's transport: one ordered, message-oriented connection.
#pragma once

#include "pkg/birpc/message.h"
#include "pkg/util/zerr/error.h"
#include "pkg/util/zjson/json.h"

namespace birpc {

class Codec {
 public:
  virtual ~Codec() = default;

  // Closes the connection at once; later reads and writes fail.
  virtual zerr::Error Close() = 0;
  // Fills m from the next message of the connection (m unchanged on failure).
  virtual zerr::Error ReadMessage(Message& m) = 0;
  // Writes one message; an empty Type is set to "rpc" in m itself.
  virtual zerr::Error WriteMessage(Message& m) = 0;

  // Decodes the raw args that ReadMessage left in m; absent args decode nothing.
  template <class T>
  static zerr::Error UnmarshalArgs(const Message& m, T& target) {
    if (!m.Args) return {};
    return zjson::Unmarshal(*m.Args, target);
  }

  // As UnmarshalArgs for the result; an absent result is an error.
  template <class T>
  static zerr::Error UnmarshalResult(const Message& m, T& target) {
    if (!m.Result) return zerr::Error::Msg("birpc.jsonmsg response must set result");
    return zjson::Unmarshal(*m.Result, target);
  }
};

}  // namespace birpc
