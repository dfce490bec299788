#include "fsal/cache/fetch.h"

#include <atomic>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace cache {

namespace {

// Fetches beside their opens at most: each holds a reply window and a
// writer; past this many the open waits for its fetch, as a host thread.
constexpr int kBackground = 8;

struct Table {
  std::mutex mu;
  std::unordered_map<std::string, std::shared_ptr<Fetch>> fetches;
  std::atomic<int> size{0};
  std::atomic<int> threads{0};
};

Table& table() {
  static Table* t = new Table;  // host threads use it until the process ends
  return *t;
}

std::string keyOf(const Export& ex, std::string_view entry) {
  std::string k = ex.metaRoot;
  k += '\0';
  k += entry;
  return k;
}

}  // namespace

std::shared_ptr<Fetch> BeginFetch(const Export& ex, std::string_view entry) {
  auto f = std::make_shared<Fetch>();
  Table& t = table();
  std::lock_guard lk(t.mu);
  t.fetches[keyOf(ex, entry)] = f;
  t.size.store(static_cast<int>(t.fetches.size()));
  return f;
}

void FetchAnswered(Fetch& f) {
  {
    std::lock_guard lk(f.mu);
    f.answered = true;
  }
  f.cv.notify_all();
}

void FetchWritten(Fetch& f, std::int64_t written) {
  {
    std::lock_guard lk(f.mu);
    // A new attempt counts from 0 again over bytes that stay in place.
    if (written <= f.written) return;
    f.written = written;
  }
  f.cv.notify_all();
}

void EndFetch(const Export& ex, std::string_view entry, const std::shared_ptr<Fetch>& f, int result, bool keep) {
  Table& t = table();
  {
    // One step under the table's lock: whoever sees the fetch done also
    // sees whether the table still holds it.
    std::lock_guard lk(t.mu);
    {
      std::lock_guard flk(f->mu);
      f->done = true;
      f->result = result;
    }
    if (result == 0 || !keep) {
      auto it = t.fetches.find(keyOf(ex, entry));
      if (it != t.fetches.end() && it->second == f) t.fetches.erase(it);
      t.size.store(static_cast<int>(t.fetches.size()));
    }
  }
  f->cv.notify_all();
}

void ForgetFetch(const Export& ex, std::string_view entry) {
  if (!FetchesListed()) return;
  Table& t = table();
  std::lock_guard lk(t.mu);
  auto it = t.fetches.find(keyOf(ex, entry));
  if (it == t.fetches.end()) return;
  {
    std::lock_guard flk(it->second->mu);
    if (!it->second->done) return;
  }
  t.fetches.erase(it);
  t.size.store(static_cast<int>(t.fetches.size()));
}

namespace {
std::shared_ptr<Fetch> listed(const Export& ex, std::string_view entry) {
  if (!FetchesListed()) return nullptr;
  Table& t = table();
  std::lock_guard lk(t.mu);
  auto it = t.fetches.find(keyOf(ex, entry));
  return it == t.fetches.end() ? nullptr : it->second;
}
}  // namespace

void WaitFetchesBelow(const Export& ex, std::string_view dir) {
  if (!FetchesListed()) return;
  std::string prefix = keyOf(ex, dir) + '/';
  Table& t = table();
  for (;;) {
    std::shared_ptr<Fetch> f;
    {
      std::lock_guard lk(t.mu);
      for (const auto& [k, g] : t.fetches) {
        if (k.compare(0, prefix.size(), prefix) != 0) continue;
        std::lock_guard flk(g->mu);
        if (!g->done) {
          f = g;
          break;
        }
      }
    }
    if (!f) return;
    std::unique_lock lk(f->mu);
    f->cv.wait(lk, [&] { return f->done; });
  }
}

void MoveFetchesBelow(const Export& ex, std::string_view from, std::string_view to) {
  if (!FetchesListed()) return;
  std::string prefix = keyOf(ex, from) + '/', dest = keyOf(ex, to) + '/';
  Table& t = table();
  std::lock_guard lk(t.mu);
  std::vector<std::pair<std::string, std::shared_ptr<Fetch>>> moved;
  for (auto it = t.fetches.begin(); it != t.fetches.end();) {
    if (it->first.compare(0, prefix.size(), prefix) == 0) {
      moved.emplace_back(dest + it->first.substr(prefix.size()), std::move(it->second));
      it = t.fetches.erase(it);
    } else {
      ++it;
    }
  }
  for (auto& [k, f] : moved) t.fetches[k] = std::move(f);
  t.size.store(static_cast<int>(t.fetches.size()));
}

std::shared_ptr<Fetch> RunningFetch(const Export& ex, std::string_view entry) {
  auto f = listed(ex, entry);
  if (!f) return nullptr;
  std::lock_guard lk(f->mu);
  return f->done ? nullptr : f;
}

bool FetchesListed() { return table().size.load() > 0; }

int WaitFetched(const Export& ex, std::string_view entry, std::int64_t end) {
  auto f = listed(ex, entry);
  if (!f) return 0;
  std::unique_lock lk(f->mu);
  ++f->waiting;
  f->cv.wait(lk, [&] { return f->done || (end >= 0 && f->written >= end); });
  --f->waiting;
  if (!f->done) return 0;
  return f->result == 0 ? 0 : -5;
}

bool TryCountThread(Export& ex) {
  Table& t = table();
  if (t.threads.fetch_add(1) >= kBackground) {
    t.threads.fetch_sub(1);
    return false;
  }
  std::lock_guard lk(ex.fetchMu);
  ++ex.fetchThreads;
  return true;
}

void UncountThread(Export& ex) {
  table().threads.fetch_sub(1);
  // Notified under the lock: once it is let go, a release may free ex.
  std::lock_guard lk(ex.fetchMu);
  --ex.fetchThreads;
  ex.fetchCv.notify_all();
}

void WaitExportFetches(Export& ex) {
  std::unique_lock lk(ex.fetchMu);
  ex.fetchCv.wait(lk, [&] { return ex.fetchThreads == 0; });
}

}  // namespace cache
