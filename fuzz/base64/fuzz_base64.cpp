// Base64 in every variant this processor runs. The input is read both as
// text to decode and as bytes to encode. Besides not crashing:
// - every variant gives the same verdict and bytes as the plain one, and
//   none writes past the decoded size;
// - a text that decodes encodes back to itself (one text per value);
// - encoded bytes decode back to themselves.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "pkg/util/zb64/zb64.h"

namespace {

constexpr std::size_t kGuard = 64;

bool DecodeGuarded(zb64::Impl impl, std::string_view text, std::string& out) {
  const std::size_t n = zb64::DecodedSize(text);
  out.assign(n + kGuard, '\x5a');
  const bool ok = zb64::DecodeWith(impl, text, out.data());
  for (std::size_t i = n; i < out.size(); ++i) FUZZ_CHECK(out[i] == '\x5a');
  out.resize(n);
  return ok;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const zb64::Impl variants[] = {zb64::Impl::kScalar, zb64::Impl::kSsse3, zb64::Impl::kAvx2};

  std::string plain;
  const bool plain_ok = DecodeGuarded(zb64::Impl::kScalar, in, plain);
  if (plain_ok) {
    std::string again(zb64::EncodedSize(plain.size()), '\0');
    zb64::EncodeWith(zb64::Impl::kScalar, plain.data(), plain.size(), again.data());
    FUZZ_CHECK(again == in);
  }
  std::string text(zb64::EncodedSize(size), '\0');
  zb64::EncodeWith(zb64::Impl::kScalar, data, size, text.data());

  for (zb64::Impl impl : variants) {
    if (!zb64::Supported(impl)) continue;
    std::string got;
    FUZZ_CHECK(DecodeGuarded(impl, in, got) == plain_ok);
    if (plain_ok) FUZZ_CHECK(got == plain);

    std::string enc(text.size(), '\0');
    zb64::EncodeWith(impl, data, size, enc.data());
    FUZZ_CHECK(enc == text);
    FUZZ_CHECK(DecodeGuarded(impl, enc, got));
    FUZZ_CHECK(got == in);
  }
  return 0;
}
