// The RPC envelope and its wire form.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "pkg/util/zerr/error.h"
#include "pkg/util/zjson/json.h"

namespace birpc {

// The error of a reply: one key "msg".
struct Error {
  std::string Msg;
  static constexpr auto zjson_fields() { return std::make_tuple(zjson::F("msg", &Error::Msg, zjson::OmitEmpty)); }
  // "birpc.Error{Msg: \"...\"}"
  std::string Debug() const;
  friend bool operator==(const Error&, const Error&) = default;
};

// Follows one message through an endpoint's write queue. The writer calls
// Taken when it takes the message from the queue and Written once the message
// is on the connection. A ticket released without Written belongs to a
// message that never went out: dropped with its queue, or its write failed.
class WriteTicket {
 public:
  virtual ~WriteTicket() = default;
  virtual void Taken() {}
  virtual void Written() {}
};

// One message on the wire. A message with a non-empty Func is a request; any
// other is a reply part. Args and Result hold raw JSON text (absent: nullopt).
struct Message {
  std::int64_t Dst = 0;
  std::string Type;
  std::uint64_t ID = 0;
  std::string Func;
  std::optional<std::string> Args;
  std::optional<std::string> Result;
  std::int64_t More = 0;
  std::optional<Error> Err;
  // Optional members of the reply window (left out when 0, so a message
  // without them is written exactly as before; a peer that does not know
  // them skips them). Window, on a request: the bytes of partial reply parts
  // the caller lets the producer keep unacknowledged. Credit, on a partial
  // part of such a reply: the bytes the part takes from the window; on a
  // credit message (no fn, more 0): the bytes the caller gives back.
  std::int64_t Window = 0;
  std::int64_t Credit = 0;
  // Not on the wire: follows the message through the write queue.
  std::shared_ptr<WriteTicket> Ticket;

  bool IsRequest() const { return !Func.empty(); }
  // A credit message: gives window back to the producer of the reply to
  // request ID (never a reply part, which always has a non-zero more).
  bool IsCredit() const { return Func.empty() && More == 0 && Credit > 0; }
};

// The three pieces of a message's JSON text: everything before the result's
// raw text, the raw text itself (not copied), and what follows it, line feed
// included. Writers can hand them to a gather write without joining them.
struct EncodedMessage {
  std::string head;
  std::string_view body;
  std::string tail;
  size_t size() const { return head.size() + body.size() + tail.size(); }
  std::string Join() const { return head + std::string(body) + tail; }
};

// Encodes a message in the standard encoding, followed by one line feed.
// The type is written as it is (empty: a string of two quote characters);
// a codec that writes its own messages puts "rpc" in an empty type first.
EncodedMessage EncodeMessage(const Message& m);
inline std::string MarshalMessage(const Message& m) { return EncodeMessage(m).Join(); }

// Decodes the first JSON value of text into m (m is left as it was on failure).
// dst and id must be JSON strings holding decimal numbers, type a JSON string
// holding a quoted JSON string; null leaves the zero value; members the record
// does not know are ignored; anything after the first value is ignored.
zerr::Error DecodeMessage(std::string_view text, Message& m);

// The byte range [first, second) of the value of member `key` in the JSON
// object that text starts with. nullopt when text does not start with a
// well-formed object, or when no member or more than one member has a name
// that matches key (exactly or ignoring case, as the JSON decoder matches).
// Lets a reader take a bulky member straight from the text and decode the
// rest of the record without it.
std::optional<std::pair<std::size_t, std::size_t>> MemberSpan(std::string_view text, std::string_view key);

// Checks that text is one well-formed JSON value (white space around it
// allowed), as zjson::Validate does, but fast for the values that dominate
// the traffic: long strings without escapes are checked by one scan for
// quotes, backslashes, control characters and UTF-8 validity. Values that
// hold escapes are checked by zjson::Validate. utf8Known: the caller has
// checked the UTF-8 of text already (the scan then leaves it out).
zerr::Error ValidateJson(std::string_view text, bool utf8Known = false);

// Whether text is well-formed UTF-8 (the check websockets make of a text
// message), at the speed of the processor's widest vectors.
bool IsUtf8(std::string_view text);

}  // namespace birpc
