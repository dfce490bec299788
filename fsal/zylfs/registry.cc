// The module-wide maps behind registry.h.
#include "fsal/zylfs/registry.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

namespace zylfs {
namespace {

struct Place {
  std::string parent;  // key of the parent directory; empty for the root
  std::string name;
  bool root = false;
  bool placed = false;       // parent and name are known
  std::uint32_t holds = 0;   // host handle objects of this key alive
  std::uint32_t children = 0;  // entries whose parent this key is
  bool retired = false;      // in the export's list of released places
  std::list<std::string>::iterator lru;
};

// One export's places. An entry stays while a host handle of its key is
// alive or an entry below it stays; once neither holds it, it goes to the
// back of the list of released places, and the oldest of those are
// forgotten beyond the bound. A released place is kept for a while because
// a client may still name the object by its handle after the host dropped
// its handle object (the host then makes a new one from the client's
// handle, with no lookup that would name its place again).
//
// One (parent, name) names one object at a time: `at` maps every known
// place to its key, so that an object named where another was (a rename
// over it, a lookup after a change elsewhere) takes that place from it.
struct Places {
  std::unordered_map<std::string, Place> map;
  std::list<std::string> released;  // oldest first
  std::map<std::pair<std::string, std::string>, std::string> at;
};

// A tree deeper than this is a cycle (a rename loop seen half-way).
constexpr int kMaxDepth = 4096;

class Registry {
 public:
  void SetRoot(const void* exp, std::string key) {
    std::lock_guard lk(mu_);
    auto& ps = places_[exp];
    auto& p = ps.map[key];
    if (p.placed && !p.root) {
      forgetAt(ps, key, p.parent, p.name);
      dropChild(ps, p.parent);
    }
    unretire(ps, p);
    p.parent.clear();
    p.name.clear();
    p.root = true;
    p.placed = true;
    trim(ps);
  }
  void Set(const void* exp, std::string key, std::string parent, std::string name) {
    std::lock_guard lk(mu_);
    auto& ps = places_[exp];
    // The root keeps its place.
    if (auto self = ps.map.find(key); self != ps.map.end() && self->second.root) return;
    // The object that had this place was replaced or has gone: it has no
    // place any more, so that nothing done through it reaches this one's
    // entry (a change through it is refused as stale).
    auto other = ps.at.find({parent, name});
    if (other != ps.at.end() && other->second != key) {
      std::string okey = other->second;
      ps.at.erase(other);
      unplace(ps, okey);
    }
    auto& p = ps.map[key];
    if (p.placed) forgetAt(ps, key, p.parent, p.name);
    if (!p.placed || p.parent != parent) {
      if (p.placed) dropChild(ps, p.parent);
      if (parent != key) addChild(ps, parent);
      p.parent = std::move(parent);
    }
    p.name = std::move(name);
    p.placed = true;
    ps.at[{p.parent, p.name}] = key;
    // Named again: the newest of the released places, if it is one.
    unretire(ps, p);
    settle(ps, key, p);
    trim(ps);
  }
  void Unlink(const void* exp, const std::string& key, const std::string& parent,
              const std::string& name) {
    std::lock_guard lk(mu_);
    auto e = places_.find(exp);
    if (e == places_.end()) return;
    auto& ps = e->second;
    auto it = ps.map.find(key);
    if (it == ps.map.end()) return;
    Place& p = it->second;
    if (p.root || !p.placed || p.parent != parent || p.name != name) return;
    forgetAt(ps, key, p.parent, p.name);
    unplace(ps, key);
    trim(ps);
  }
  void Hold(const void* exp, std::string key) {
    std::lock_guard lk(mu_);
    auto& ps = places_[exp];
    auto& p = ps.map[std::move(key)];
    unretire(ps, p);
    ++p.holds;
  }
  void Release(const void* exp, const std::string& key) {
    std::lock_guard lk(mu_);
    auto e = places_.find(exp);
    if (e == places_.end()) return;
    auto it = e->second.map.find(key);
    if (it == e->second.map.end()) return;
    if (it->second.holds > 0) --it->second.holds;
    settle(e->second, key, it->second);
    trim(e->second);
  }
  void SetRetained(std::size_t n) {
    std::lock_guard lk(mu_);
    retained_ = n;
    for (auto& [exp, ps] : places_) trim(ps);
  }
  std::size_t Count(const void* exp) {
    std::lock_guard lk(mu_);
    auto e = places_.find(exp);
    return e == places_.end() ? 0 : e->second.map.size();
  }
  int Path(const void* exp, const std::string& key, char* out, size_t out_len) {
    std::string path;
    {
      std::lock_guard lk(mu_);
      auto e = places_.find(exp);
      if (e == places_.end()) return ENOENT;
      std::string cur = key;
      for (int depth = 0;; ++depth) {
        if (depth > kMaxDepth) return ENOENT;
        auto it = e->second.map.find(cur);
        if (it == e->second.map.end() || !it->second.placed) return ENOENT;
        if (it->second.root) break;
        path.insert(0, it->second.name);
        path.insert(0, "/");
        cur = it->second.parent;
      }
    }
    if (path.empty()) path = "/";
    if (path.size() + 1 > out_len) return ENAMETOOLONG;
    std::memcpy(out, path.c_str(), path.size() + 1);
    return 0;
  }
  void ForgetExport(const void* exp) {
    std::lock_guard lk(mu_);
    places_.erase(exp);
  }

  void StateAdd(const void* s) {
    std::lock_guard lk(mu_);
    states_[s] = zylfs_state_info{};
    links_[s] = Link{++generation_, nullptr, 0};
  }
  void StateRemove(const void* s) {
    std::lock_guard lk(mu_);
    states_.erase(s);
    links_.erase(s);
  }
  int SetRelated(const void* s, const void* related) {
    std::lock_guard lk(mu_);
    auto it = links_.find(s);
    auto r = links_.find(related);
    if (it == links_.end() || r == links_.end()) return ENOENT;
    it->second.related = related;
    it->second.relatedGen = r->second.gen;
    return 0;
  }
  // The related state counts only while it is the one that was tied: a
  // state freed and another made at its address has a new generation.
  int OpenOf(const void* s, zylfs_state_info* out, bool changed = false) {
    std::lock_guard lk(mu_);
    auto it = states_.find(s);
    if (it == states_.end()) return ENOENT;
    if (it->second.open_flags != 0) {
      if (changed) it->second.changed = 1;
      *out = it->second;
      return 0;
    }
    const Link& l = links_[s];
    if (!l.related) return ENOENT;
    auto r = states_.find(l.related);
    auto rl = links_.find(l.related);
    if (r == states_.end() || rl == links_.end() || rl->second.gen != l.relatedGen) return ENOENT;
    if (changed) r->second.changed = 1;
    *out = r->second;
    return 0;
  }
  template <typename F>
  int StateUpdate(const void* s, F f) {
    std::lock_guard lk(mu_);
    auto it = states_.find(s);
    if (it == states_.end()) return ENOENT;
    f(it->second);
    return 0;
  }
  size_t StateCount() {
    std::lock_guard lk(mu_);
    return states_.size();
  }

 private:
  // Drops the reverse entry of key's place (parent, name) if it is key's.
  static void forgetAt(Places& ps, const std::string& key, const std::string& parent, const std::string& name) {
    auto it = ps.at.find({parent, name});
    if (it != ps.at.end() && it->second == key) ps.at.erase(it);
  }
  // Takes key's place away (its reverse entry already gone). A handle of
  // the object may live on: the entry stays for its count, without a place.
  static void unplace(Places& ps, const std::string& key) {
    auto it = ps.map.find(key);
    if (it == ps.map.end()) return;
    Place& p = it->second;
    if (p.root || !p.placed) return;
    std::string old = std::move(p.parent);
    p.parent.clear();
    p.name.clear();
    p.placed = false;
    unretire(ps, p);
    if (old != key) dropChild(ps, old);
    // dropChild may have forgotten other entries, never this one: it is
    // looked up again.
    auto again = ps.map.find(key);
    if (again != ps.map.end()) settle(ps, key, again->second);
  }
  static void unretire(Places& ps, Place& p) {
    if (!p.retired) return;
    ps.released.erase(p.lru);
    p.retired = false;
  }
  // After a hold or a child went away: an entry that nothing holds is
  // forgotten when it has no place, else released.
  static void settle(Places& ps, const std::string& key, Place& p) {
    if (p.root || p.holds > 0 || p.children > 0 || p.retired) return;
    if (!p.placed) {
      ps.map.erase(key);
      return;
    }
    p.lru = ps.released.insert(ps.released.end(), key);
    p.retired = true;
  }
  static void addChild(Places& ps, const std::string& parent) {
    auto& pp = ps.map[parent];
    unretire(ps, pp);
    ++pp.children;
  }
  static void dropChild(Places& ps, const std::string& parent) {
    auto it = ps.map.find(parent);
    if (it == ps.map.end()) return;
    if (it->second.children > 0) --it->second.children;
    settle(ps, parent, it->second);
  }
  // Forgets the oldest released places beyond the bound; a parent that
  // nothing holds any more then follows them into the list.
  void trim(Places& ps) {
    while (ps.released.size() > retained_) {
      std::string key = std::move(ps.released.front());
      ps.released.pop_front();
      auto it = ps.map.find(key);
      if (it == ps.map.end()) continue;
      std::string parent = std::move(it->second.parent);
      bool placed = it->second.placed && !it->second.root;
      if (placed) forgetAt(ps, key, parent, it->second.name);
      ps.map.erase(it);
      if (placed && parent != key) dropChild(ps, parent);
    }
  }

  std::mutex mu_;
  std::size_t retained_ = ZYLFS_RETAINED_PLACES;
  std::unordered_map<const void*, Places> places_;
  std::unordered_map<const void*, zylfs_state_info> states_;
  struct Link {
    std::uint64_t gen = 0;
    const void* related = nullptr;
    std::uint64_t relatedGen = 0;
  };
  std::unordered_map<const void*, Link> links_;
  std::uint64_t generation_ = 0;
};

Registry& Reg() {
  // Never destroyed: host threads may still call in while the daemon exits.
  static Registry* r = new Registry;
  return *r;
}

std::string Key(const void* p, size_t n) { return std::string(static_cast<const char*>(p), n); }

}  // namespace
}  // namespace zylfs

using zylfs::Key;
using zylfs::Reg;

extern "C" {

void zylfs_place_root(const void* exp, const void* key, size_t key_len) {
  Reg().SetRoot(exp, Key(key, key_len));
}

void zylfs_place_set(const void* exp, const void* key, size_t key_len, const void* parent_key,
                     size_t parent_len, const char* name) {
  Reg().Set(exp, Key(key, key_len), Key(parent_key, parent_len), name);
}

void zylfs_place_unlink(const void* exp, const void* key, size_t key_len, const void* parent_key,
                        size_t parent_len, const char* name) {
  Reg().Unlink(exp, Key(key, key_len), Key(parent_key, parent_len), name);
}

int zylfs_place_path(const void* exp, const void* key, size_t key_len, char* out, size_t out_len) {
  return Reg().Path(exp, Key(key, key_len), out, out_len);
}

void zylfs_place_forget_export(const void* exp) { Reg().ForgetExport(exp); }

void zylfs_place_hold(const void* exp, const void* key, size_t key_len) { Reg().Hold(exp, Key(key, key_len)); }
void zylfs_place_release(const void* exp, const void* key, size_t key_len) {
  Reg().Release(exp, Key(key, key_len));
}
void zylfs_place_set_retained(size_t n) { Reg().SetRetained(n); }
size_t zylfs_place_count(const void* exp) { return Reg().Count(exp); }

void zylfs_state_add(const void* state) { Reg().StateAdd(state); }
void zylfs_state_remove(const void* state) { Reg().StateRemove(state); }

int zylfs_state_get(const void* state, zylfs_state_info* out) {
  return Reg().StateUpdate(state, [&](zylfs_state_info& i) { *out = i; });
}
int zylfs_state_set_open(const void* state, uint32_t open_flags) {
  return Reg().StateUpdate(state, [&](zylfs_state_info& i) {
    i.open_flags = open_flags;
    if (open_flags == 0) i.changed = 0;
  });
}
int zylfs_state_set_stream(const void* state, uint64_t stream) {
  return Reg().StateUpdate(state, [&](zylfs_state_info& i) { i.stream = stream; });
}
int zylfs_state_set_lock_slot(const void* state, uint32_t slot) {
  return Reg().StateUpdate(state, [&](zylfs_state_info& i) { i.lock_slot = slot; });
}
size_t zylfs_state_count(void) { return Reg().StateCount(); }
int zylfs_state_set_related(const void* state, const void* related) { return Reg().SetRelated(state, related); }
int zylfs_state_open_of(const void* state, zylfs_state_info* out) { return Reg().OpenOf(state, out); }
int zylfs_state_changed_by(const void* state, zylfs_state_info* out) { return Reg().OpenOf(state, out, true); }

}  // extern "C"
