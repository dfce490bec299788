// Websocket masking for Beast, in place of its own loop, which takes four
// bytes a step: every byte a client sends and every byte a server reads from
// a client goes through it once (in a 1 GiB fetch through the hub it took a
// fifth of the time of the hub's reading thread and of the sending client's
// writing one). This one takes 64 bytes a step where SSE2 is there (else
// four, like Beast's) and gives the same bytes and the same key state.
//
// Part of asio_beast_src.cpp, which leaves Beast's definitions out.
#include <boost/beast/websocket/detail/mask.hpp>

#include <algorithm>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace boost::beast::websocket::detail {

void prepare_key(prepared_key& prepared, std::uint32_t key) {
  prepared[0] = static_cast<unsigned char>(key);
  prepared[1] = static_cast<unsigned char>(key >> 8);
  prepared[2] = static_cast<unsigned char>(key >> 16);
  prepared[3] = static_cast<unsigned char>(key >> 24);
}

// Byte i of the buffer is xor-ed with key[i % 4]. A buffer whose size is no
// multiple of 4 leaves the key rotated by the rest, so that the next buffer
// of the same frame goes on where this one stopped.
void mask_inplace(net::mutable_buffer const& b, prepared_key& key) {
  auto* p = static_cast<unsigned char*>(b.data());
  std::size_t n = b.size();
  std::uint32_t k;
  std::memcpy(&k, key.data(), sizeof k);  // the key's bytes in memory order, as the data's
#if defined(__SSE2__)
  const __m128i kv = _mm_set1_epi32(static_cast<int>(k));
  for (; n >= 64; p += 64, n -= 64) {
    auto* q = reinterpret_cast<__m128i*>(p);
    __m128i a = _mm_loadu_si128(q), c = _mm_loadu_si128(q + 1), d = _mm_loadu_si128(q + 2), e = _mm_loadu_si128(q + 3);
    _mm_storeu_si128(q, _mm_xor_si128(a, kv));
    _mm_storeu_si128(q + 1, _mm_xor_si128(c, kv));
    _mm_storeu_si128(q + 2, _mm_xor_si128(d, kv));
    _mm_storeu_si128(q + 3, _mm_xor_si128(e, kv));
  }
  for (; n >= 16; p += 16, n -= 16) {
    auto* q = reinterpret_cast<__m128i*>(p);
    _mm_storeu_si128(q, _mm_xor_si128(_mm_loadu_si128(q), kv));
  }
#endif
  for (; n >= 4; p += 4, n -= 4) {
    std::uint32_t w;
    std::memcpy(&w, p, sizeof w);
    w ^= k;
    std::memcpy(p, &w, sizeof w);
  }
  if (n == 0) return;
  for (std::size_t i = 0; i < n; ++i) p[i] ^= key[i];
  std::rotate(key.begin(), key.begin() + static_cast<std::ptrdiff_t>(n), key.end());
}

}  // namespace boost::beast::websocket::detail
