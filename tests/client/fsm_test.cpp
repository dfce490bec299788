#include "pkg/clib/fsm.h"

#include <gtest/gtest.h>

using clib::FSM;

namespace {
// The client's machine with recording callbacks; "cancel" names the
// callback that cancels.
struct Recorder {
  std::vector<std::string> calls;
  std::string cancel;
  std::unique_ptr<FSM> Make() {
    std::vector<FSM::EventDesc> ev = {
        {"start", {"init"}, "reconnect"},
        {"open", {"reconnect"}, "established"},
        {"tic", {"reconnect"}, "reconnect"},
        {"pong", {"established"}, "ready"},
        {"close", {"reconnect", "established", "ready"}, "reconnect"},
        {"kill", {"ready", "reconnect", "established"}, "init"},
    };
    std::map<std::string, FSM::Callback> cbs;
    for (const char* n : {"before_start", "before_open", "before_tic", "before_pong", "before_close", "before_kill",
                          "leave_init", "leave_reconnect", "leave_established", "leave_ready", "enter_init",
                          "enter_reconnect", "enter_established", "enter_ready"})
      cbs[n] = [this, name = std::string(n)](FSM::Event& e) {
        calls.push_back(name);
        if (name == cancel) e.Cancel();
      };
    return std::make_unique<FSM>("init", ev, cbs);
  }
};
}  // namespace

TEST(ClientFsm, TransitionsAndCallbacks) {
  struct Case {
    std::vector<std::string> prelude;  // fired first
    std::string event;
    std::string cancel;
    FSM::Result want;
    std::string state;
    std::vector<std::string> calls;  // of the last event
  } cases[] = {
      {{}, "start", "", FSM::Result::Ok, "reconnect", {"before_start", "leave_init", "enter_reconnect"}},
      {{}, "open", "", FSM::Result::Refused, "init", {}},
      {{"start"}, "tic", "", FSM::Result::NoTransition, "reconnect", {"before_tic"}},
      {{"start"}, "open", "leave_reconnect", FSM::Result::Cancelled, "reconnect", {"before_open", "leave_reconnect"}},
      {{"start"}, "kill", "before_kill", FSM::Result::Cancelled, "reconnect", {"before_kill"}},
      {{"start", "open"}, "tic", "", FSM::Result::Refused, "established", {}},
      {{"start", "open", "pong"}, "close", "", FSM::Result::Ok, "reconnect",
       {"before_close", "leave_ready", "enter_reconnect"}},
      {{"start", "open", "pong", "close"}, "pong", "", FSM::Result::Refused, "reconnect", {}},
      {{"start", "open", "pong"}, "kill", "", FSM::Result::Ok, "init", {"before_kill", "leave_ready", "enter_init"}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.event + " after " + ::testing::PrintToString(tc.prelude));
    Recorder r;
    auto m = r.Make();
    for (const auto& e : tc.prelude) ASSERT_EQ(m->Fire(e), FSM::Result::Ok);
    r.calls.clear();
    r.cancel = tc.cancel;
    EXPECT_EQ(m->Fire(tc.event), tc.want);
    EXPECT_EQ(m->Current(), tc.state);
    EXPECT_EQ(r.calls, tc.calls);
  }
}
