// The pool of reusable threads. Each worker is a Common::Thread running a loop
// that waits for its start event, runs one task and signals its done event.
// A task handle and the running task both hold the worker (holders = 2); the
// release that brings the count to 0 puts the worker back on the idle stack,
// replacing the top entry when 16 are already idle.
#include "common/thread_pool.h"

#include <atomic>
#include <cstdlib>

#include "common/error.h"
#include "common/event.h"
#include "common/mutex.h"

namespace Common {

namespace {
constexpr uint32_t kMaxIdle = 16;
constexpr int kNormalPriority = 2;
constexpr uint32_t kNoExitCode = 0xFFFFFFFFu;

std::atomic<bool> g_pool_destroyed{false};
}  // namespace

struct PoolImpl : std::enable_shared_from_this<PoolImpl> {
  Mutex mutex;  // guards the stack and the counts
  PoolWorker* idle[kMaxIdle] = {};
  uint32_t idle_count = 0;
  uint32_t busy_count = 0;  // workers lent out; counted, not limited
};

struct PoolWorker {
  std::shared_ptr<PoolImpl> pool;  // held while lent out, empty while idle
  ThreadFunction function = nullptr;
  void* argument = nullptr;
  Thread* thread = nullptr;
  Event done{true, true};     // manual reset: signalled whenever no task runs
  Event start{false, false};  // auto reset: signalled to start a task
  std::atomic<int64_t> holders{0};
  int priority = kNormalPriority;
  std::atomic<uint32_t> exit_code{kNoExitCode};
  std::atomic<bool> stop{false};
};

namespace {

void DestroyWorker(PoolWorker* worker) {
  worker->stop.store(true);
  worker->start.Set();
  worker->thread->Join();
  delete worker->thread;
  delete worker;  // destroys both events and drops any pool reference
}

// Drops one holder; the last one returns the worker to the idle stack.
void ReleaseWorker(PoolWorker* worker) {
  if (worker->holders.fetch_sub(1) - 1 != 0) return;
  std::shared_ptr<PoolImpl> pool = std::move(worker->pool);
  PoolWorker* replaced = nullptr;
  {
    MutexHold hold(pool->mutex);
    --pool->busy_count;
    if (pool->idle_count < kMaxIdle) {
      pool->idle[pool->idle_count++] = worker;
    } else {
      replaced = pool->idle[kMaxIdle - 1];
      pool->idle[kMaxIdle - 1] = worker;
    }
  }
  if (replaced != nullptr) DestroyWorker(replaced);
  pool.reset();  // may destroy the pool's state once the pool object is gone
}

uint32_t WorkerLoop(void* argument) {
  auto* worker = static_cast<PoolWorker*>(argument);
  while (!worker->stop.load()) {
    worker->start.WaitForever();
    if (worker->stop.load()) break;
    const int priority = worker->priority;
    if (priority != kNormalPriority) worker->thread->SetPriority(priority);
    worker->exit_code.store(worker->function(worker->argument));
    if (priority != kNormalPriority) worker->thread->SetPriority(kNormalPriority);
    if (worker->stop.load()) break;
    ReleaseWorker(worker);
    worker->done.Set();
  }
  worker->done.Set();
  return 0;
}

// The task handle CreateThread returns: joins and waits on the worker's done
// event. A pooled thread cannot be terminated or re-prioritised through it.
// The pool hands no error over from a task, so the handle has none to rethrow.
class ThreadAccessorImpl : public ThreadAccessor {
 public:
  explicit ThreadAccessorImpl(PoolWorker** cell) : cell_(cell) {}
  ~ThreadAccessorImpl() override {
    ReleaseWorker(*cell_);
    delete cell_;
  }
  ThreadAccessorImpl(const ThreadAccessorImpl&) = delete;
  ThreadAccessorImpl& operator=(const ThreadAccessorImpl&) = delete;

  void Join() override { (*cell_)->done.WaitForever(); }
  bool Wait(uint32_t milliseconds) override { return (*cell_)->done.Wait(milliseconds); }
  void Terminate() override {}
  pthread_t GetHandle() override { return (*cell_)->thread->GetHandle(); }
  void SetPriority(int) override {}
  int GetPriority() override { return (*cell_)->priority; }
  uint32_t GetExitCode() override { return (*cell_)->exit_code.load(); }

 private:
  PoolWorker** cell_;
};

}  // namespace

ThreadPoolImpl::ThreadPoolImpl() : impl_(std::make_shared<PoolImpl>()) {}

ThreadPoolImpl::~ThreadPoolImpl() {
  PoolWorker* idle[kMaxIdle];
  uint32_t count;
  {
    MutexHold hold(impl_->mutex);
    count = impl_->idle_count;
    for (uint32_t i = 0; i < kMaxIdle; ++i) {
      idle[i] = impl_->idle[i];
      impl_->idle[i] = nullptr;
    }
    impl_->idle_count = 0;
  }
  for (uint32_t i = 0; i < count; ++i) DestroyWorker(idle[i]);
  impl_.reset();
}

PoolWorker** ThreadPoolImpl::Start(ThreadFunction function, void* argument, int priority) {
  auto cell = std::make_unique<PoolWorker*>(nullptr);
  PoolWorker* worker = nullptr;
  {
    MutexHold hold(impl_->mutex);
    ++impl_->busy_count;
    if (impl_->idle_count > 0) {
      worker = impl_->idle[--impl_->idle_count];
      impl_->idle[impl_->idle_count] = nullptr;
    }
  }
  if (worker == nullptr) {
    try {
      worker = new PoolWorker;
      worker->thread = new Thread(WorkerLoop, worker);
    } catch (...) {
      delete worker;
      MutexHold hold(impl_->mutex);
      --impl_->busy_count;
      throw;
    }
  }
  std::shared_ptr<PoolImpl> pool = impl_->shared_from_this();
  // A worker taken from the stack may still be finishing its previous task.
  worker->done.WaitForever();
  worker->pool = std::move(pool);
  worker->exit_code.store(kNoExitCode);
  worker->holders.store(2);
  worker->priority = priority;
  worker->function = function;
  worker->argument = argument;
  worker->done.Reset();
  worker->start.Set();
  *cell = worker;
  return cell.release();
}

DefaultThreadPool::~DefaultThreadPool() {
  g_pool_destroyed.store(true);
}

DefaultThreadPool& DefaultThreadPool::Get() {
  if (g_pool_destroyed.load()) abort();
  static DefaultThreadPool pool;
  return pool;
}

}  // namespace Common

std::unique_ptr<Common::ThreadAccessor> CreateThread(Common::ThreadFunction function,
                                                     void* argument, int priority) {
  Common::PoolWorker** cell = Common::DefaultThreadPool::Get().Start(function, argument, priority);
  if (cell == nullptr) throw Common::Error(Common::kErrThreadCreate, OV_PLACE("CreateThread"));
  return std::make_unique<Common::ThreadAccessorImpl>(cell);
}
