// The JSON layer's decoders of the wire records: the file service's
// arguments and replies, the project API's and the hub's records. The first
// byte picks the record, the rest is the JSON text. Besides not crashing:
// - a decoded record encodes to text that decodes and encodes the same;
// - the file service's quick decoder of a reply part (DecodePart) agrees
//   with the generic one.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/zylrpc/records.h"
#include "app/zylrpc/transfer.h"
#include "fuzz/check.h"
#include "model/records.h"
#include "model/wsauth.h"
#include "pkg/birpc/endpoint.h"
#include "pkg/birpc/message.h"
#include "pkg/util/zjson/json.h"

namespace {

template <class T>
void RoundTrip(std::string_view text) {
  T a{};
  if (zjson::Unmarshal(text, a)) return;
  std::string once = zjson::Marshal(a);
  T b{};
  auto err = zjson::Unmarshal(once, b);
  FUZZ_CHECK(!err);
  FUZZ_CHECK(zjson::Marshal(b) == once);
  // The plain encoding decodes to the same record.
  T c{};
  FUZZ_CHECK(!zjson::Unmarshal(zjson::MarshalPlain(a), c));
  FUZZ_CHECK(zjson::Marshal(c) == once);
}

void Part(std::string_view text) {
  birpc::Reply part;
  part.Result.emplace(text);
  zylrpc::Outgoing quick, generic;
  auto qerr = zylrpc::DecodePart(part, quick);
  auto gerr = part.Decode(generic);
  FUZZ_CHECK(!qerr == !gerr);
  if (!qerr) FUZZ_CHECK(zjson::Marshal(quick) == zjson::Marshal(generic));
}

using Fn = void (*)(std::string_view);
const Fn kDecoders[] = {
    Part,
    RoundTrip<zylrpc::Incoming>,
    RoundTrip<zylrpc::Outgoing>,
    RoundTrip<zylrpc::StatT>,
    RoundTrip<zylrpc::FileInfo>,
    RoundTrip<std::vector<zylrpc::FileInfoWithLink>>,
    RoundTrip<zylrpc::ZylHeader>,
    RoundTrip<zylrpc::ZylMetaInfo>,
    RoundTrip<std::vector<std::string>>,
    RoundTrip<std::int64_t>,
    RoundTrip<std::string>,
    RoundTrip<birpc::Error>,
    RoundTrip<model::WsAuth>,
    RoundTrip<model::PartWsm>,
    RoundTrip<model::WsAuthReply>,
    RoundTrip<model::Stdio>,
    RoundTrip<model::Infra>,
    RoundTrip<model::Compute>,
    RoundTrip<model::Job>,
    RoundTrip<model::User>,
    RoundTrip<model::Project>,
    RoundTrip<model::Workload>,
    RoundTrip<model::Hub>,
    RoundTrip<model::Upload>,
    RoundTrip<model::Backup>,
    RoundTrip<model::CloudProvider>,
    RoundTrip<model::CloudKey>,
    RoundTrip<model::Image>,
    RoundTrip<model::CloudInfra>,
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  constexpr std::size_t n = sizeof kDecoders / sizeof kDecoders[0];
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  kDecoders[data[0] % n](text);
  return 0;
}
