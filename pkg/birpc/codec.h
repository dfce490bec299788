// The endpoint's transport: one ordered, message-oriented connection.
#pragma once

#include <cstddef>
#include <functional>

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
  // Writes one message; an empty Type is set to "rpc" in m itself. The
  // endpoint calls WriteMessage and WriteMessageAsync from several threads at
  // once: the codec keeps each message whole and writes them in the order the
  // calls reached it.
  virtual zerr::Error WriteMessage(Message& m) = 0;

  // As ReadMessage, but a connection read on a thread of its own may first
  // offer each small message to take there, message after message (take
  // must not block); m is the first one take declines. The default offers
  // none.
  virtual zerr::Error ReadMessageTaking(Message& m, const std::function<bool(Message&)>& take) {
    (void)take;
    return ReadMessage(m);
  }

  // Optional, for a connection that writes on a thread of its own: false
  // means the codec does not take it, and the caller uses WriteMessage.
  //
  // Starts writing m (as WriteMessage does, Type included) behind what the
  // connection has to write already and returns at once; done runs on the
  // connection's thread (it must not block) once the message is written or
  // has failed. False, with done dropped, when more than backlog bytes
  // wait on the connection already.
  virtual bool WriteMessageAsync(Message& m, std::size_t backlog, std::function<void(zerr::Error)> done) {
    (void)m;
    (void)backlog;
    (void)done;
    return false;
  }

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
