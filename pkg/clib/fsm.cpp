#include "pkg/clib/fsm.h"

#include <algorithm>

namespace clib {

FSM::FSM(std::string initial, std::vector<EventDesc> events, std::map<std::string, Callback> callbacks)
    : current_(std::move(initial)), events_(std::move(events)), callbacks_(std::move(callbacks)) {}

const FSM::EventDesc* FSM::find(const std::string& event) const {
  for (const auto& e : events_)
    if (e.name == event) return &e;
  return nullptr;
}

void FSM::call(const std::string& name, Event& e) {
  auto it = callbacks_.find(name);
  if (it != callbacks_.end() && it->second) it->second(e);
}

std::string FSM::Current() const {
  std::lock_guard lk(mu_);
  return current_;
}

bool FSM::Can(const std::string& event) const {
  const EventDesc* d = find(event);
  std::string cur = Current();
  return d && std::find(d->src.begin(), d->src.end(), cur) != d->src.end();
}

FSM::Result FSM::Fire(const std::string& event, void* arg) {
  const EventDesc* d = find(event);
  std::string cur = Current();
  if (!d || std::find(d->src.begin(), d->src.end(), cur) == d->src.end()) return Result::Refused;
  Event e{event, cur, d->dst, arg};
  call("before_" + event, e);
  if (e.cancelled) return Result::Cancelled;
  if (d->dst == cur) return Result::NoTransition;
  call("leave_" + cur, e);
  if (e.cancelled) return Result::Cancelled;
  {
    std::lock_guard lk(mu_);
    current_ = d->dst;
  }
  call("enter_" + d->dst, e);
  return Result::Ok;
}

const char* ResultText(FSM::Result r) {
  switch (r) {
    case FSM::Result::Ok: return "ok";
    case FSM::Result::Refused: return "refused";
    case FSM::Result::Cancelled: return "cancelled";
    case FSM::Result::NoTransition: return "no transition";
  }
  return "";
}

}  // namespace clib
