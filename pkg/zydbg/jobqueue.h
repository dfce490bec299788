// The job queue behind GET "/jobqueue": a bounded queue of jobs (100), a
// bounded queue of result texts (100) and worker threads (10) that forward
// each job over a websocket to a run service and keep the first message it
// answers. A full queue makes its writer wait for room.
//
// Each job's connection is TLS over the "ws" URL of its `srurl`, verified
// against the client's `certificate` file (or the system's roots), and
// carries the client's credential on the upgrade request when the job was
// queued with it. No close frame is
// sent: the connection is closed when the job is done.
//
// Memory: at most 100 queued jobs and 100 result texts; one job's read is
// bounded by kMaxMessage.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "model/records.h"
#include "pkg/util/zchan/chan.h"
#include "pkg/util/zerr/error.h"
#include "pkg/util/zthread/zthread.h"

namespace zydbg {

class JobQueue {
 public:
  struct Options {
    // PEM file of trusted roots for the run service; empty: the system's.
    std::string caFile;
    // The credential header of the upgrade request (name, value) for a run
    // service on the given host; an empty name sends none. Called once per
    // job.
    std::function<std::pair<std::string, std::string>(const std::string& host)> credential;
    // Bound of the TCP, TLS and websocket handshakes of one job.
    std::chrono::milliseconds dialTimeout{30000};
    int workers = 10;
    std::size_t capacity = 100;
  };
  static constexpr std::size_t kMaxMessage = 64u << 20;

  explicit JobQueue(Options o);
  // Closes both queues, stops the jobs in flight and joins the workers, so
  // nothing of the queue runs after it is gone.
  ~JobQueue();
  JobQueue(const JobQueue&) = delete;
  JobQueue& operator=(const JobQueue&) = delete;

  // Queues a job, waiting while the queue is full; with credential, its
  // upgrade request carries Options::credential's header.
  void Put(model::Jobqueue job, bool credential);
  // Every result text queued at this moment, joined in order; never waits.
  std::string TakeResults();

  struct State;
  struct Queued {
    model::Jobqueue job;
    bool credential = false;
  };

 private:
  // Starts the workers that are missing; an error when none runs.
  zerr::Error startWorkers();

  std::shared_ptr<State> st_;
  std::mutex workersMu_;
  std::vector<zthread::Thread> workers_;  // under workersMu_
};

// Runs one job (with the credential) and gives its result text: the run
// service's first message, or "Zylvanta Run Error: " and the failure.
// Blocking.
std::string processJob(const JobQueue::Options& o, const model::Jobqueue& job);

// Makes the process's job queue (replacing an earlier one) and starts its
// workers.
void Initqueue(JobQueue::Options o);
// The process's job queue, or null before Initqueue.
std::shared_ptr<JobQueue> ProcessQueue();

}  // namespace zydbg
