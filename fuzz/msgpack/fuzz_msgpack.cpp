// MessagePack from a peer: the stream handle that a transfer's first part
// carries (DecodeStreamEntry), and the reader under it. Besides not
// crashing or reading past the end: the reader never reports more bytes
// left than it was given, and a decoded stream entry encodes to bytes that
// decode to it again.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "app/zylrpc/streams.h"
#include "fuzz/check.h"
#include "pkg/util/zmsgpack/msgpack.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);

  if (auto entry = zylrpc::DecodeStreamEntry(in)) {
    zylrpc::StreamChan s;
    s.Entry = *entry;
    auto again = zylrpc::DecodeStreamEntry(zylrpc::EncodeStreamChan(s));
    FUZZ_CHECK(again && *again == *entry);
  }

  // Every value in turn, by type, then skipped whole.
  zmsgpack::Reader r(in);
  for (int i = 0; i < 64 && r.Peek() != zmsgpack::Reader::Type::End; ++i) {
    std::size_t before = r.remaining();
    zmsgpack::Reader probe = r;
    switch (probe.Peek()) {
      case zmsgpack::Reader::Type::Nil: (void)probe.Nil(); break;
      case zmsgpack::Reader::Type::Bool: (void)probe.Bool(); break;
      case zmsgpack::Reader::Type::Int: (void)probe.Int(); break;
      case zmsgpack::Reader::Type::Str:
        if (auto s = probe.Str()) FUZZ_CHECK(s->data() >= in.data() && s->data() + s->size() <= in.data() + in.size());
        break;
      case zmsgpack::Reader::Type::Bin:
        if (auto s = probe.Bin()) FUZZ_CHECK(s->data() >= in.data() && s->data() + s->size() <= in.data() + in.size());
        break;
      case zmsgpack::Reader::Type::Array: (void)probe.ArrayHeader(); break;
      case zmsgpack::Reader::Type::Map: (void)probe.MapHeader(); break;
      default: break;
    }
    FUZZ_CHECK(probe.remaining() <= before);
    if (r.Skip()) break;
    FUZZ_CHECK(r.remaining() < before);
  }
  return 0;
}
