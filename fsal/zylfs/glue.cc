// The host adapter's few calls into C++ that the cache layer's C interface
// does not carry: the embedded client's waits.
#include <chrono>

#include "pkg/fsrpc/fsrpc.h"

extern "C" {
#include "fsal/zylfs/timing.h"
}

extern "C" void zylfs_set_client_timing(uint32_t retry_pause_ms, uint32_t ready_wait_ms, uint32_t settle_ms,
                                        uint32_t call_tick_ms) {
  fsrpc::Timing t = fsrpc::GetTiming();
  t.retryInterval = std::chrono::milliseconds(retry_pause_ms);
  t.readyWait = std::chrono::milliseconds(ready_wait_ms);
  t.settle = std::chrono::milliseconds(settle_ms);
  t.callTick = std::chrono::milliseconds(call_tick_ms);
  fsrpc::SetTiming(t);
}
