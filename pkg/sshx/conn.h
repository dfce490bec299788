// One SSH-2 connection, client or server, in the dialect the tunnel speaks:
// key exchange curve25519-sha256 (strict, when the peer offers it too) with
// ecdsa-sha2-nistp256 host keys,
// aes128-gcm@openssh.com or chacha20-poly1305@openssh.com, password login,
// global requests whose data travels raw after the want-reply byte (replies
// too), and channels of type "zyltunnel" whose open data is the bare target.
// Nothing else of SSH: other channel types are refused, channel requests get
// failure, extended data is dropped.
//
// Threads: a Conn and its Channels live on the executor of their Stream.
// Public methods may be called from any thread (they post to it); every
// callback runs on it and must not block. There is no thread per connection
// or channel.
//
// Memory: each channel buffers at most the window it grants the peer
// (windowSize); the connection holds one packet being read (at most 257 KiB)
// and about 1 MiB of sealed output; answers piling up for a peer that does
// not read or never finishes a key exchange end the connection at 16 MiB.
// Opens waiting for AcceptChannels and requests waiting for their handler or
// their answer are bounded (ServerConfig), past that the peer is refused or
// disconnected. One write to the stream is at most kMaxMessage.
//
// Errors: every way out reports once through Handlers::onClosed; a peer that
// sends a malformed or unexpected packet is sent a disconnect and dropped.
//
// Tested against the stock sshd (tests/sshx/sshd_test.cpp, as root only)
// and fuzzed (fuzz/sshpacket).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "pkg/sshx/crypto.h"
#include "pkg/sshx/stream.h"
#include "pkg/util/zerr/error.h"

namespace sshx {

inline constexpr std::string_view kClientIdent = "SSH-zyltunnel-v3-client";
inline constexpr std::string_view kServerIdent = "SSH-zyltunnel-v3-server";
inline constexpr std::string_view kChannelType = "zyltunnel";
// The largest websocket message a peer needs: one whole largest packet with
// its length and tag, and room to spare. Our writes stay within 256 KiB.
inline constexpr std::size_t kMaxMessage = 260u << 10;

// Channel open failure reasons (RFC 4254 section 5.1).
enum OpenFailure : std::uint32_t {
  kAdministrativelyProhibited = 1,
  kConnectFailed = 2,
  kUnknownChannelType = 3,
  kResourceShortage = 4,
};

struct CommonConfig {
  // Our identification line, sent with CR LF (hashed without).
  std::string ident;
  // Cipher preference (the client's order decides).
  std::vector<std::string> ciphers{"aes128-gcm@openssh.com", "chacha20-poly1305@openssh.com"};
  // A new key exchange after this many bytes sent plus received (0: never).
  std::uint64_t rekeyBytes = 1ull << 30;
  // Receive window granted per channel, and the largest data packet we take:
  // as large as a packet we read may be (kMaxPacket), so that bulk data
  // comes in the pieces it was written in (up to 256 KiB) and each piece
  // costs one decryption, one hand-over to the reader and one socket write,
  // not four.
  std::uint32_t windowSize = 2u << 20;
  std::uint32_t maxPacket = 256u << 10;
  // Tests: a fixed X25519 private key for the next key exchanges.
  std::string kexPrivateKey;
};

struct ServerConfig : CommonConfig {
  ServerConfig() { ident = std::string(kServerIdent); }
  SharedPkey hostKey;  // ECDSA P-256
  // Decides a password login. It must compare secrets with
  // zsecret::Equal. Null: every login is refused.
  std::function<bool(std::string_view user, std::string_view password)> password;
  int maxAuthAttempts = 6;
  // Channel opens held while nobody accepts channels (AcceptChannels not yet
  // called); more are refused with kResourceShortage.
  std::size_t maxPendingOpens = 64;
  // Global requests not yet answered, or not yet taken by onRequest; more
  // end the connection.
  std::size_t maxPendingRequests = 64;
  // After login, the first global request must come within this time, or
  // the connection is closed (zero: no limit).
  std::chrono::milliseconds firstRequestTimeout{0};
};

struct ClientConfig : CommonConfig {
  ClientConfig() { ident = std::string(kClientIdent); }
  std::string user;
  std::string password;
  // Checks the server's host key (its wire form and MD5 fingerprint); an
  // error ends the handshake with that error. Null: any key.
  std::function<zerr::Error(std::string_view keyBlob, const std::string& fingerprint)> checkHostKey;
};

// The check clients use: the fingerprint must begin with want (empty: any).
// A mismatch is "Invalid fingerprint (<fingerprint>)".
zerr::Error CheckFingerprintPrefix(std::string_view want, const std::string& fingerprint);

// Read's error at the end of a channel's data (or of the connection's), by
// the error's kind: a peer's text never counts as the end.
bool IsEof(const zerr::Error& e);
// The connection's error when either side closed it: this side's Close
// ("connection closed") or the peer's disconnect message ("disconnected by
// peer (reason N): ...").
bool IsClosed(const zerr::Error& e);

class Conn;
struct ConnImpl;

class Channel : public std::enable_shared_from_this<Channel> {
 public:
  using ReadDone = std::function<void(zerr::Error, std::string_view)>;
  using ReadOwnedDone = std::function<void(zerr::Error, std::shared_ptr<const std::string>)>;
  using Done = std::function<void(zerr::Error)>;
  // The open's data: "socks" or host:port.
  const std::string& target() const { return target_; }
  // An incoming channel waits for one of these.
  void Accept();
  void Reject(std::uint32_t reason, std::string message);
  // The next data; the view stays valid until the next Read. At the end the
  // error is "EOF" (IsEof) or the connection's error.
  void Read(ReadDone done);
  // As Read, but the data (null at the end) is shared with the caller, who
  // may keep it past the next read and past the channel's end: a socket
  // write can go on from it after the channel dropped its own hold. The
  // window opens for it, as for Read, at the next read.
  void ReadOwned(ReadOwnedDone done);
  // Sends data (alive until done) within the peer's window; done runs once
  // all of it is sealed into packets.
  void Write(std::string_view data, Done done);
  // Sends EOF after the writes queued so far.
  void CloseWrite();
  // Closes both ways; pending reads and writes fail.
  void Close();
  // Runs done once the channel is gone: closed by either side (no error)
  // or ended with its connection (the connection's error). Its reader may
  // have seen EOF long before; this is how the holder of a half-ended
  // channel learns that the rest will never come.
  void OnGone(Done done);

 private:
  friend struct ConnImpl;
  friend class Conn;
  Channel() = default;
  std::weak_ptr<ConnImpl> conn_;
  std::string target_;
  std::uint32_t id_ = 0;
};

struct GlobalRequest {
  std::string name;
  bool wantReply = false;
  std::string data;  // everything after the want-reply byte
};

class Conn {
 public:
  using Reply = std::function<void(bool ok, std::string data)>;
  struct Handlers {
    // Once: the handshake and login finished (error empty) or failed.
    std::function<void(zerr::Error)> onReady;
    // Once, last: the connection ended and why.
    std::function<void(zerr::Error)> onClosed;
    // A global request; reply (once, from any thread) when it wants one;
    // replies go out in request order. Null: "ping" gets success, any other
    // request failure.
    std::function<void(GlobalRequest, Reply)> onRequest;
  };
  static std::shared_ptr<Conn> Server(std::shared_ptr<Stream> stream, ServerConfig cfg);
  static std::shared_ptr<Conn> Client(std::shared_ptr<Stream> stream, ClientConfig cfg);
  ~Conn();

  void Start(Handlers h);
  // A global request; done gets the reply (ok, raw data), or an error when
  // the connection ends first. Without wantReply done runs once it is sent.
  void Request(std::string name, bool wantReply, std::string data,
               std::function<void(zerr::Error, bool ok, std::string data)> done);
  // A global request with want-reply that only checks the peer is there:
  // any answer counts; none within wait ends the connection ("peer did not
  // answer in time").
  void Probe(std::string name, std::chrono::milliseconds wait);
  // Opens a "zyltunnel" channel to target.
  void OpenChannel(std::string target, std::function<void(zerr::Result<std::shared_ptr<Channel>>)> done);
  // From now on incoming channels go to accept (opens held so far first);
  // each must be answered with Accept or Reject.
  void AcceptChannels(std::function<void(std::shared_ptr<Channel>)> accept);
  // Starts a new key exchange now (ignored while one runs).
  void Rekey();
  // Sends a disconnect and ends the connection.
  void Close();
  boost::asio::any_io_executor Executor() const;
  // The peer's identification line (set once it arrived; read on the executor).
  std::string PeerIdent() const;
  // Number of key exchanges completed (read on the executor).
  int KexCount() const;
  // Tests: sends payload as one packet as it is.
  void InjectPacketForTest(std::string payload);

 private:
  explicit Conn(std::shared_ptr<ConnImpl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<ConnImpl> impl_;
};

}  // namespace sshx
