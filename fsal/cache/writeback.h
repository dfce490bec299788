// The write path: what an open for writing, the writes and the close do to
// carry a file's changes to the on-prem side.
//
// - Write-back (directory marker zylvanta.dstat): the close uploads the
//   whole file (the remote putfile without a stream).
// - Write-through (zylvanta.tstat): the open starts a write stream, every
//   host write is forwarded into it at its offset in pieces of at most
//   1 MiB, and the close ends it.
// - Writes that no open of the module preceded (NFSv3, anonymous state)
//   mark the file dirty; a commit, the host's close of its shared
//   descriptor, or the retry timer once the file has rested, writes it back.
//
// A write-back that fails is never forgotten: the entry goes to the
// export's journal (journal.h) and is uploaded again on the retry timer,
// at start-up and after the next close that reached the on-prem side. The
// record says synced (RemoteSync 1) only after an upload answered 0.
// Uploads of one entry run one at a time in the process, so the last one
// to finish carries the newest content. While the on-prem side did not
// answer the last upload (a spent retry budget), closes put their file in
// the journal without trying, so that host worker threads are not held
// for a budget each; the timer's next success clears that.
//
// The close's upload runs synchronously on the host's worker thread; an
// open upgraded or downgraded by reopen2 counts as an open for writing or a
// close, and an open for writing around a mode or time change uploads
// nothing. A commit of a file open for writing journals it, and so does a
// write acknowledged as stable, so a daemon killed before the close writes
// it back at start-up. Journal entries are versioned: an upload removes its
// entry and marks the record synced only if no close added it again
// meanwhile. The retry timer runs every ZYLFS { Writeback_Retry_Ms }
// (60 s). A file pending write-back is never fetched over nor refreshed by
// a snapshot or a listing, and a rename moves its pending state along.
//
// Results: 0 or a negative errno (-10006 for a spent retry budget); remote
// codes that are no errno are folded into -EIO. Every entry point may run on
// any host thread.
#pragma once

#include <sys/uio.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fsal/cache/context.h"

namespace cache {

class Journal;

// Largest piece of one forwarded stream write.
inline constexpr std::size_t kStreamPiece = 1 << 20;

// Prepares the export's write-back state and reads its journal (logging
// what is pending). 0 or an errno. Called once the cache tree exists.
int OpenWriteBack(Export& ex);
// Starts the retry timer (its first round runs at once when the journal
// holds entries). interval: the pause between rounds, and how long a dirty
// file rests before the timer writes it back.
void StartWriteBackRetry(Export& ex, std::chrono::milliseconds interval);
// Stops the timer and waits for its round to end.
void StopWriteBackRetry(Export& ex);
// One retry round now, on the calling thread; the entries still pending.
std::size_t RetryPending(Export& ex);
// The end of an export whose journal still holds entries while its retry
// timer runs (an export the host released, such as one whose root lookup
// failed while the on-prem side was away): the journal keeps being retried
// as long as the module is loaded, until an export on the same cache
// directory opens it again (OpenWriteBack) or StopRetiredWriteBacks. Any
// other export is stopped and freed at once.
void RetireExport(std::unique_ptr<Export> ex);
// Stops and frees every retired export (the module's unload, tests).
void StopRetiredWriteBacks();
// The journal (null before OpenWriteBack).
Journal* WriteBackJournal(Export& ex);

// Whether the entry's changes have yet to reach the on-prem side: it is in
// the journal, dirty, or open for writing through the module. A snapshot
// must not overwrite such a file.
bool PendingWriteBack(const Export& ex, std::string_view entry);

// Whether entry or an entry below it is pending write-back (as
// PendingWriteBack).
bool PendingAtOrBelow(const Export& ex, std::string_view entry);

// A rename of from to to (a file or a directory, whose entries below it
// follow): the pending state of every entry it moves (journal, dirty, open
// for writing) goes to the entry's new name, so that the write-back
// uploads the file where it now is. An entry that stays journaled under its
// old name only (its new one could not be journaled) is logged.
void RenamePending(Export& ex, std::string_view from, std::string_view to);

// open2, after the host opened the file: records the open (a new record
// when there is none and noCreate is false; Modified when opened for
// writing). An open for writing under an open state counts as a writer
// until CloseAfterWrite and, in a directory that streams its files, starts
// the write stream, whose number goes to *stream (0: none); one without a
// state (NFSv3) marks the file dirty. 0, or the failure of the stream
// start (the open itself still succeeds).
int OpenForWrite(Export& ex, std::string_view entry, bool noCreate, bool forWriting, bool withState,
                 std::int64_t* stream);
// close of an open made for writing: ends its stream (stream non-zero) or
// uploads the file whole, marks the record synced or journals the entry.
// An open that did not change the content (changed false: no write, no
// truncation, no create) uploads nothing; its stream is still ended.
int CloseAfterWrite(Export& ex, std::string_view entry, std::int64_t stream, bool changed = true);

// lookup_download: puts the file to the on-prem side, opening a write
// stream when stream is given.
int LookupDownload(Export& ex, std::string_view entry, bool force, std::int64_t* stream);
// lookup_close: ends the stream or uploads the file whole, then marks the
// record; a failure journals the entry. *stream is set to 0.
int LookupClose(Export& ex, std::string_view entry, std::int64_t* stream);

// Forwards `amount` bytes of a host write at offset off into the stream:
// consecutive buffers are gathered into pieces of at most kStreamPiece
// bytes (one remote call per piece); a buffer of more than that goes in
// pieces of its own without a copy. An empty write sends one piece of 0
// bytes. The remote results are not examined: a lost stream shows at its
// close.
void ForwardWrite(Export& ex, std::int64_t stream, std::span<const iovec> iov, std::size_t amount, std::int64_t off);

// A commit: what it acknowledged must survive a crash of the daemon. A file
// written without an open goes back now (WriteBackDirty); one open for
// writing is journaled, so that the retry after a restart writes it back
// when its close never comes (the close removes it again once its upload
// succeeded). 0, or -EIO when the file could be neither written back nor
// journaled.
int CommitWrite(Export& ex, std::string_view entry);

// A write that the host acknowledged as stable (the client asked for it,
// and no commit need follow): what it wrote must survive a crash of the
// daemon as a commit's does. A file whose write-back is due is journaled;
// its close, a commit or the host's close of its descriptor writes it back
// and takes it out again. 0, or -EIO when it could not be journaled.
int StableWrite(Export& ex, std::string_view entry);

// A write that no open of the module preceded.
void MarkDirty(Export& ex, std::string_view entry);
// A commit or the host's close of its shared descriptor: writes a dirty
// entry back. 0 when it was not dirty.
int WriteBackDirty(Export& ex, std::string_view entry);

}  // namespace cache
