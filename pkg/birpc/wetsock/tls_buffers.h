// A kept connection's TLS record buffers.
//
// As Asio sets up OpenSSL, a connection gives back its record buffers
// (about 17 KiB each way) whenever nothing is buffered in them, and takes
// new ones for the next record: with small messages that is two large
// allocations and frees per message, each taking the allocator's shared
// lock against every other thread's. A connection that is kept (one this
// side dialed, a session the hub admitted) holds its buffers instead.
#pragma once

#include <concepts>
#include <type_traits>
#include <utility>

#include <openssl/ssl.h>

namespace wetsock {

// The TLS stream's handle in s or under it (down its chain of next layers);
// a null pointer of another type for a stream without one.
template <class S>
auto FindTls(S& s) {
  if constexpr (requires {
                  { s.native_handle() } -> std::same_as<SSL*>;
                })
    return s.native_handle();
  else if constexpr (requires { s.next_layer(); })
    return FindTls(s.next_layer());
  else
    return nullptr;
}

// Whether a stream of type S has a TLS stream in it or under it.
template <class S>
constexpr bool HasTls() {
  return std::is_same_v<decltype(FindTls(std::declval<S&>())), SSL*>;
}

// Keeps the record buffers of the TLS stream in s or under it; nothing for
// a stream without one.
template <class S>
void KeepTlsBuffers(S& s) {
  if constexpr (HasTls<S>()) ::SSL_clear_mode(FindTls(s), SSL_MODE_RELEASE_BUFFERS);
}

}  // namespace wetsock
