// The process-wide pool of reusable threads. CreateThread runs a function on a
// pooled thread and returns a task handle with the ThreadAccessor interface;
// a worker whose task ended and whose handle is gone waits for the next task.
// Up to 16 idle workers are kept.
#pragma once

#include <memory>

#include "common/thread.h"

namespace Common {

struct PoolImpl;
struct PoolWorker;

class ThreadPoolImpl {
 public:
  ThreadPoolImpl();
  virtual ~ThreadPoolImpl();
  // Starts `function` on a pooled worker; returns a cell holding the worker.
  PoolWorker** Start(ThreadFunction function, void* argument, int priority);

 private:
  std::shared_ptr<PoolImpl> impl_;
};

class DefaultThreadPool : public ThreadPoolImpl {
 public:
  ~DefaultThreadPool() override;
  // The process-wide pool; aborts when asked after it was destroyed at exit.
  static DefaultThreadPool& Get();
};

}  // namespace Common

// Runs `function` on a thread of the default pool. Throws Error(0x7).
std::unique_ptr<Common::ThreadAccessor> CreateThread(Common::ThreadFunction function,
                                                     void* argument, int priority);
