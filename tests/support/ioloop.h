// An io_context running on a thread of its own for as long as the object
// lives: the destructor stops it and joins the thread, so handlers never run
// after the test or benchmark that owns it has moved on.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <thread>

namespace testsupport {

class IoLoop {
 public:
  IoLoop() : guard_(boost::asio::make_work_guard(ioc)), t_([this] { ioc.run(); }) {}
  ~IoLoop() {
    guard_.reset();
    ioc.stop();
    t_.join();
  }
  IoLoop(const IoLoop&) = delete;
  IoLoop& operator=(const IoLoop&) = delete;

  boost::asio::io_context ioc;

 private:
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::thread t_;
};

}  // namespace testsupport
