// The module-wide maps behind registry.h.
#include "fsal/zylfs/registry.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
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
};

using PlaceMap = std::unordered_map<std::string, Place>;

// A tree deeper than this is a cycle (a rename loop seen half-way).
constexpr int kMaxDepth = 4096;

class Registry {
 public:
  void SetRoot(const void* exp, std::string key) {
    std::lock_guard lk(mu_);
    places_[exp][std::move(key)] = Place{{}, {}, true};
  }
  void Set(const void* exp, std::string key, std::string parent, std::string name) {
    std::lock_guard lk(mu_);
    auto& m = places_[exp];
    auto it = m.find(key);
    if (it != m.end() && it->second.root) return;  // the root keeps its place
    m[std::move(key)] = Place{std::move(parent), std::move(name), false};
  }
  void Unlink(const void* exp, const std::string& key, const std::string& parent,
              const std::string& name) {
    std::lock_guard lk(mu_);
    auto e = places_.find(exp);
    if (e == places_.end()) return;
    auto it = e->second.find(key);
    if (it != e->second.end() && !it->second.root && it->second.parent == parent &&
        it->second.name == name) {
      e->second.erase(it);
    }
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
        auto it = e->second.find(cur);
        if (it == e->second.end()) return ENOENT;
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
  std::mutex mu_;
  std::unordered_map<const void*, PlaceMap> places_;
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
