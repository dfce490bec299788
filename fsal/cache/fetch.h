// Fetches that outlive the open that started them. An open of a file whose
// content is remote starts its fetch and returns once the on-prem side's
// first answer came back fine; the transfer goes on on a thread of its own
// and reports here how far the data file is written (contiguous from offset
// 0) and how it ended. Reads of such a file wait until their bytes are
// written or the fetch is done; operations that change or copy the content
// wait for the whole fetch. The record says local only once the whole
// content is in place, as for a fetch made inside the open.
//
// One table per process, keyed by (meta root, entry path); one lock for the
// table and one per fetch. A fetch that succeeded leaves the table; one that
// failed stays until the entry's next fetch replaces it, so a read through
// an open made before the failure answers EIO instead of the placeholder's
// bytes. Waits have no time-out of their own: the fetch's budget bounds
// them. Any thread may call in.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>

#include "fsal/cache/context.h"

namespace cache {

struct Fetch {
  std::mutex mu;
  std::condition_variable cv;
  std::int64_t written = 0;  // bytes in place from offset 0
  bool answered = false;     // the first answer came back fine
  bool done = false;
  int result = 0;  // when done: 0, -5 or -10006
  int waiting = 0;  // threads in WaitFetched on it
};

// Registers a new fetch of the entry (replacing a failed one).
std::shared_ptr<Fetch> BeginFetch(const Export& ex, std::string_view entry);
// From the fetch's thread.
void FetchAnswered(Fetch& f);
void FetchWritten(Fetch& f, std::int64_t written);
// Marks it done with result; a success leaves the table, and so does a
// failure when keep is false (the entry's name no longer leads to the file
// the fetch wrote: nothing reads that file through the name again).
void EndFetch(const Export& ex, std::string_view entry, const std::shared_ptr<Fetch>& f, int result,
              bool keep = true);
// The content was made whole another way (an open that truncates it), or
// the entry went (unlink, rename, removal): a failed fetch of the entry is
// forgotten.
void ForgetFetch(const Export& ex, std::string_view entry);

// Before a directory moves: waits until no fetch of a file below it goes
// on (the fetch finds its file by name at the end, and reads through opens
// made before the move find the fetch by the entry's name).
void WaitFetchesBelow(const Export& ex, std::string_view dir);
// After a directory moved from one entry to another: the failed fetches
// of files below it follow it.
void MoveFetchesBelow(const Export& ex, std::string_view from, std::string_view to);

// The entry's fetch that goes on (null: none, or it ended).
std::shared_ptr<Fetch> RunningFetch(const Export& ex, std::string_view entry);
// Whether the table holds anything (a cheap test before a read names its
// file).
bool FetchesListed();
// Waits until bytes [0, end) of the entry are written or its fetch is done
// (end < 0: done); 0, or -5 when the fetch failed. 0 at once without a fetch.
int WaitFetched(const Export& ex, std::string_view entry, std::int64_t end);

// Fetch threads of an export: counted while they run; a release waits for
// them (WaitExportFetches), as nothing may touch an export once freed.
// TryCountThread: false when as many are already running as one process
// runs beside its opens (the open then fetches the whole file itself).
bool TryCountThread(Export& ex);
void UncountThread(Export& ex);
void WaitExportFetches(Export& ex);

}  // namespace cache
