// A small finite-state machine: named states, named events with source and
// target states, and callbacks by name:
//   "before_<event>"  runs first; may cancel the event;
//   "leave_<state>"   runs when a transition leaves the state; may cancel;
//   "enter_<state>"   runs after the state changed.
// An event whose target is the current state runs its before-callback only
// and reports NoTransition. Callbacks run on the firing thread, without the
// machine's lock held, so they may read Current(); the machine is fired from
// one thread at a time.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace clib {

class FSM {
 public:
  struct EventDesc {
    std::string name;
    std::vector<std::string> src;
    std::string dst;
  };

  struct Event {
    std::string name, src, dst;
    void* arg = nullptr;
    bool cancelled = false;
    void Cancel() { cancelled = true; }
  };

  using Callback = std::function<void(Event&)>;

  enum class Result {
    Ok,            // the state changed
    Refused,       // the current state is not a source of the event (or unknown event)
    Cancelled,     // a before- or leave-callback cancelled it
    NoTransition,  // the target is the current state
  };

  FSM(std::string initial, std::vector<EventDesc> events, std::map<std::string, Callback> callbacks);

  Result Fire(const std::string& event, void* arg = nullptr);
  std::string Current() const;
  // Whether the event may be fired in the current state.
  bool Can(const std::string& event) const;

 private:
  const EventDesc* find(const std::string& event) const;
  void call(const std::string& name, Event& e);

  mutable std::mutex mu_;
  std::string current_;
  std::vector<EventDesc> events_;
  std::map<std::string, Callback> callbacks_;
};

const char* ResultText(FSM::Result r);

}  // namespace clib
