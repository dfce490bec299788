// The requests the cache-tree source and target send to the on-prem
// client's debug API: plain HTTP GET; each calling thread keeps its
// connection open for its next call. Each call ends after ZYLVANTA_SNAP_API_TIMEOUT seconds
// (1800 when unset; the client itself retries a call for up to 15 minutes
// while its session is down), so an API that never answers fails the copy
// instead of holding it for good. Every query value, the pairing string included, is query-escaped.
// Safe to call from any number of threads at once.
#pragma once

#include <string>
#include <vector>

#include "app/zylrpc/records.h"
#include "pkg/util/zerr/error.h"

namespace zylsnap {

class DebugApi {
 public:
  DebugApi(std::string url, std::string port, std::string pair);

  // The records of a meta directory; null answers an empty list, any other
  // body that is no array of records is an error.
  zerr::Result<std::vector<zylrpc::ZylMetaInfo>> GetMetaData(const std::string& root, const std::string& metaDir) const;
  // Fetches a cached file into a local path (written by the client). The
  // reply's text: "success" when the file arrived.
  zerr::Result<std::string> GetFile(const std::string& cached, const std::string& local) const;
  // A link's target text; null answers "".
  zerr::Result<std::string> GetLink(const std::string& cached) const;

  // The request target of each call, as sent (tests pin them).
  std::string MetaDataTarget(const std::string& root, const std::string& metaDir) const;
  std::string FileTarget(const std::string& cached, const std::string& local) const;
  std::string LinkTarget(const std::string& cached) const;

 private:
  zerr::Result<std::string> get(const std::string& target) const;
  std::string base_, pair_;
  long timeoutMs_;
};

}  // namespace zylsnap
