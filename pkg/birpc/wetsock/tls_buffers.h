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

// Whether a stream of type S has a TLS stream in it or under it (down its
// chain of next layers).
template <class S>
constexpr bool HasTls() {
  if constexpr (requires(S& s) {
                  { s.native_handle() } -> std::same_as<SSL*>;
                })
    return true;
  else if constexpr (requires(S& s) { s.next_layer(); })
    return HasTls<std::remove_reference_t<decltype(std::declval<S&>().next_layer())>>();
  else
    return false;
}

// Finds the TLS stream in s or under it; nothing for a stream without one.
template <class S>
void KeepTlsBuffers(S& s) {
  if constexpr (requires {
                  { s.native_handle() } -> std::same_as<SSL*>;
                }) {
    ::SSL_clear_mode(s.native_handle(), SSL_MODE_RELEASE_BUFFERS);
  } else if constexpr (requires { s.next_layer(); }) {
    KeepTlsBuffers(s.next_layer());
  }
}

}  // namespace wetsock
