// A small bounded job queue served by worker threads.
//
// The producer queues jobs (opaque pointers) and, to keep the queue full
// without overflowing it, waits on the controller for free places first. A
// worker error poisons the queue: the first error is kept and every later
// Wait and NewJob throws it. Destroying the queue drops the jobs not yet
// taken, lets the jobs in hand finish and joins the workers.
//
// Locks: the producer takes the controller's mutex and the queue's mutex one
// after the other, never both; a worker takes the queue's mutex only.
#pragma once

#include <pthread.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "common/error.h"
#include "common/mutex.h"
#include "common/semaphore.h"

namespace resizer {

class JobQueue {
 public:
  // Job accounting shared by the producer and the workers.
  class Controller {
   public:
    explicit Controller(uint32_t capacity) : capacity_(capacity), wakeup_(0) {}
    // Blocks until n more jobs fit; throws the stored error.
    void Wait(uint32_t n);
    void JobDone(uint32_t k);
    // Keeps the first error only; wakes the waiter.
    void SetError(const Common::Error& error);
    uint32_t Capacity() const { return capacity_; }
    uint32_t Outstanding();
    // True while a producer sleeps in Wait.
    bool HasWaiter();

   private:
    friend class JobQueue;
    // Counts a new job, or throws the stored error.
    void Add();

    uint32_t capacity_;
    Mutex mutex_;
    Common::Error firstError_;
    uint32_t outstanding_ = 0;
    uint32_t waiterNeed_ = 0;
    bool waiting_ = false;
    Semaphore wakeup_;
  };

  // A worker. Process does the job; ReleaseJob disposes of it (base: frees
  // it as an array of bytes); Clone makes worker `number` (base: none, which
  // keeps the queue at one worker).
  class Thread {
   public:
    virtual ~Thread() = default;
    virtual void Process(void* job) = 0;
    virtual void ReleaseJob(void* job);
    virtual Thread* Clone(uint32_t number) { return nullptr; }

   protected:
    JobQueue* queue = nullptr;
    friend class JobQueue;
  };

  // Takes the prototype worker; the controller is not owned.
  JobQueue(Thread* prototype, Controller* controller);
  virtual ~JobQueue();
  JobQueue(const JobQueue&) = delete;
  JobQueue& operator=(const JobQueue&) = delete;

  void NewJob(void* job);
  Controller* GetController() const { return controller_; }
  uint32_t WorkerCount() const { return workerCount_; }

 private:
  static void* WorkerMain(void* arg);
  void WorkerLoop(Thread* worker);
  void Shutdown();

  Controller* controller_;
  std::vector<std::unique_ptr<Thread>> workers_;
  std::vector<void*> ring_;
  uint32_t head_ = 0;
  uint32_t tail_ = 0;
  uint64_t taken_ = 0;
  Mutex mutex_;
  uint32_t workerCount_ = 0;
  int32_t idleWorkers_ = 0;
  Semaphore wakeup_;
  std::vector<pthread_t> threadIds_;
  bool shutDown_ = false;
};

namespace job_queue_detail {
// Holds a standalone queue's controller; a base so that it is made before
// the queue and destroyed after the queue has shut down.
struct ControllerHolder {
  explicit ControllerHolder(uint32_t capacity) : ownController(capacity) {}
  JobQueue::Controller ownController;
};
}  // namespace job_queue_detail

// A job queue that owns its controller.
class StandaloneJobQueue : private job_queue_detail::ControllerHolder, public JobQueue {
 public:
  StandaloneJobQueue(Thread* prototype, uint32_t capacity)
      : ControllerHolder(capacity), JobQueue(prototype, &ownController) {}
};

}  // namespace resizer
