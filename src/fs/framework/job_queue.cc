// The bounded job queue and its accounting.
#include "fs/framework/job_queue.h"

#include <unistd.h>

#include <algorithm>

#include "fs/framework/fs_errors.h"

namespace resizer {

namespace {

uint32_t OnlineProcessors() {
  static const uint32_t count = [] {
    const long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? static_cast<uint32_t>(n) : 1u;
  }();
  return count;
}

}  // namespace

void JobQueue::Controller::Wait(uint32_t n) {
  if (n > capacity_)
    ThrowInternal("Internal error: queue wait count is too big", OV_PLACE("Controller::Wait"));
  MutexHold hold(mutex_);
  for (;;) {
    if (waiting_)
      ThrowInternal("Internal error: parallel queue wait is not supported",
                    OV_PLACE("Controller::Wait"));
    if (firstError_) throw Common::Error(firstError_);
    if (outstanding_ + n <= capacity_) return;
    waiterNeed_ = n;
    waiting_ = true;
    mutex_.Unlock();
    wakeup_.Wait();
    mutex_.Lock();
    waiting_ = false;
  }
}

void JobQueue::Controller::JobDone(uint32_t k) {
  MutexHold hold(mutex_);
  outstanding_ -= k;
  if (waiterNeed_ != 0 && outstanding_ + waiterNeed_ <= capacity_) {
    waiterNeed_ = 0;
    wakeup_.Signal();
  }
}

void JobQueue::Controller::SetError(const Common::Error& error) {
  MutexHold hold(mutex_);
  if (firstError_) return;
  firstError_ = error;
  if (waiterNeed_ != 0) {
    waiterNeed_ = 0;
    wakeup_.Signal();
  }
}

uint32_t JobQueue::Controller::Outstanding() {
  MutexHold hold(mutex_);
  return outstanding_;
}

bool JobQueue::Controller::HasWaiter() {
  MutexHold hold(mutex_);
  return waiting_;
}

void JobQueue::Controller::Add() {
  MutexHold hold(mutex_);
  if (firstError_) throw Common::Error(firstError_);
  ++outstanding_;
}

void JobQueue::Thread::ReleaseJob(void* job) {
  delete[] static_cast<char*>(job);
}

JobQueue::JobQueue(Thread* prototype, Controller* controller)
    : controller_(controller), ring_(controller->Capacity() + 1, nullptr), wakeup_(0) {
  workers_.emplace_back(prototype);
  workerCount_ = std::min(controller->Capacity(), OnlineProcessors());
  if (workerCount_ == 0) workerCount_ = 1;
  for (uint32_t i = 1; i < workerCount_; ++i) {
    Thread* clone = prototype->Clone(i);
    if (clone == nullptr) break;
    workers_.emplace_back(clone);
  }
  workerCount_ = static_cast<uint32_t>(workers_.size());
  for (auto& w : workers_) {
    w->queue = this;
    pthread_t id;
    if (pthread_create(&id, nullptr, &JobQueue::WorkerMain, w.get()) != 0) {
      Shutdown();
      ThrowInternal("Internal error: cannot start a queue worker", OV_PLACE("JobQueue::JobQueue"));
    }
    threadIds_.push_back(id);
  }
}

JobQueue::~JobQueue() {
  Shutdown();
}

void JobQueue::NewJob(void* job) {
  if (job == nullptr)
    ThrowInternal("Internal error: empty job is not allowed", OV_PLACE("JobQueue::NewJob"));
  try {
    controller_->Add();
  } catch (...) {
    workers_[0]->ReleaseJob(job);
    throw;
  }
  mutex_.Lock();
  const uint32_t next = (head_ + 1) % static_cast<uint32_t>(ring_.size());
  if (next == tail_) {
    mutex_.Unlock();
    workers_[0]->ReleaseJob(job);
    controller_->JobDone(1);
    ThrowInternal("Internal error: queue overflowed", OV_PLACE("JobQueue::NewJob"));
  }
  ring_[head_] = job;
  head_ = next;
  if (idleWorkers_ > 0) {
    --idleWorkers_;
    wakeup_.Signal();
  }
  mutex_.Unlock();
}

void* JobQueue::WorkerMain(void* arg) {
  auto* worker = static_cast<Thread*>(arg);
  worker->queue->WorkerLoop(worker);
  return nullptr;
}

void JobQueue::WorkerLoop(Thread* worker) {
  NewHandlerGuard guard;
  mutex_.Lock();
  for (;;) {
    if (head_ != tail_) {
      void* job = ring_[tail_];
      tail_ = (tail_ + 1) % static_cast<uint32_t>(ring_.size());
      ++taken_;
      mutex_.Unlock();
      bool released = false;
      try {
        worker->Process(job);
        released = true;
        workers_[0]->ReleaseJob(job);
      } catch (const Common::Error& e) {
        if (!released) workers_[0]->ReleaseJob(job);
        controller_->SetError(e);
        return;
      } catch (...) {
        if (!released) workers_[0]->ReleaseJob(job);
        controller_->SetError(
            Common::Error(kErrInternal, "Internal error: unexpected exception in a queue worker",
                          OV_PLACE("JobQueue::WorkerLoop")));
        return;
      }
      controller_->JobDone(1);
      mutex_.Lock();
      continue;
    }
    if (idleWorkers_ == -1) break;
    ++idleWorkers_;
    mutex_.Unlock();
    wakeup_.Wait();
    mutex_.Lock();
  }
  mutex_.Unlock();
}

void JobQueue::Shutdown() {
  if (shutDown_) return;
  shutDown_ = true;
  controller_->SetError(ShutdownInProgess(OV_PLACE("JobQueue::~JobQueue")));
  mutex_.Lock();
  while (head_ != tail_) {
    workers_[0]->ReleaseJob(ring_[tail_]);
    tail_ = (tail_ + 1) % static_cast<uint32_t>(ring_.size());
  }
  idleWorkers_ = -1;
  mutex_.Unlock();
  wakeup_.SignalMany(static_cast<unsigned>(threadIds_.size()));
  for (pthread_t id : threadIds_) pthread_join(id, nullptr);
  threadIds_.clear();
}

}  // namespace resizer
