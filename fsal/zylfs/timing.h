/* The embedded client's waits, set by the host adapter from its ZYLFS block
 * before the client starts. */
#ifndef ZYLFS_TIMING_H
#define ZYLFS_TIMING_H

#include <stdint.h>

void zylfs_set_client_timing(uint32_t retry_pause_ms, uint32_t ready_wait_ms,
			     uint32_t settle_ms, uint32_t call_tick_ms);

#endif
