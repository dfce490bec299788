#include "app/zylrpc/streams.h"

#include <mutex>

#include "pkg/util/zmsgpack/msgpack.h"

namespace zylrpc {

std::shared_mutex StreamMu;
std::map<std::int64_t, std::shared_ptr<StreamChan>> StreamCh;
std::atomic<std::int64_t> StreamCounter{0};

std::shared_ptr<StreamChan> StreamChan::Make(std::int64_t entry) {
  auto s = std::make_shared<StreamChan>();
  s->Entry = entry;
  s->Wait = zchan::MakeChan<int>(1);
  s->Done = zchan::MakeChan<int>(1);
  s->Resc = zchan::MakeChan<Outgoing>(static_cast<std::size_t>(Max_ch_cap.load()));
  s->Lastc = zchan::MakeChan<Outgoing>(1);
  return s;
}

std::string EncodeStreamChan(const StreamChan& s) {
  zmsgpack::Writer w;
  w.MapHeader(1);
  w.Str("Entry");
  w.Int(s.Entry);
  return w.take();
}

zerr::Result<std::int64_t> DecodeStreamEntry(std::string_view bytes) {
  zmsgpack::Reader r(bytes);
  auto n = r.MapHeader();
  if (!n) return zerr::Fail(n.error());
  std::int64_t entry = 0;
  for (std::uint32_t i = 0; i < *n; ++i) {
    auto key = r.Str();
    if (!key) return zerr::Fail(key.error());
    if (*key == "Entry") {
      auto v = r.Int();
      if (!v) return zerr::Fail(v.error());
      entry = *v;
    } else if (auto err = r.Skip()) {
      return zerr::Fail(err);
    }
  }
  return entry;
}

std::shared_ptr<StreamChan> RegisterStream() {
  auto s = StreamChan::Make(StreamCounter.fetch_add(1) + 1);
  std::unique_lock lk(StreamMu);
  StreamCh[s->Entry] = s;
  return s;
}

std::shared_ptr<StreamChan> LookupStream(std::int64_t entry) {
  std::shared_lock lk(StreamMu);
  auto it = StreamCh.find(entry);
  return it == StreamCh.end() ? nullptr : it->second;
}

void DeleteStream(std::int64_t entry) {
  std::unique_lock lk(StreamMu);
  auto it = StreamCh.find(entry);
  if (it == StreamCh.end()) return;
  it->second->Wait->Close();
  it->second->Done->Close();
  StreamCh.erase(it);
}

}  // namespace zylrpc
