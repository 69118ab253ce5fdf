// Change notification of local directories: callbacks after files are
// touched in a watched directory, the re-queueing rule, replacing and
// dropping callbacks, and the polling pace. Waits are bounded generously;
// no assertion depends on how fast the machine is.
#include "file/change_notification.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "local_fs_fixture.h"

namespace {

using namespace std::chrono_literals;

class Recorder : public DirChangeCallback {
 public:
  explicit Recorder(bool* destroyed = nullptr) : destroyed_(destroyed) {}
  ~Recorder() override {
    if (destroyed_) *destroyed_ = true;
  }
  void OnChange(i_dir* changed) override {
    std::lock_guard<std::mutex> hold(mutex_);
    auto* local = dynamic_cast<posix_dir*>(changed);
    paths_.push_back(local ? local->Path() : "(not local)");
    wake_.notify_all();
  }
  // Waits until at least `n` calls came or `limit` passed; returns the count.
  size_t WaitFor(size_t n, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> hold(mutex_);
    wake_.wait_for(hold, limit, [&] { return paths_.size() >= n; });
    return paths_.size();
  }
  std::vector<std::string> Paths() {
    std::lock_guard<std::mutex> hold(mutex_);
    return paths_;
  }

 private:
  bool* destroyed_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<std::string> paths_;
};

class ChangeNotificationTest : public LocalFsTest {
 protected:
  // Touches new files in the directory until `recorder` has `n` calls; the
  // first look at a directory only takes its reading, so one touch may
  // come too early.
  bool TouchUntil(Recorder& recorder, size_t n, const std::string& in) {
    for (int i = 0; i < 60; ++i) {
      Shell("touch '" + in + "/t" + std::to_string(counter_++) + "'");
      if (recorder.WaitFor(n, 300ms) >= n) return true;
    }
    return false;
  }
  int counter_ = 0;
};

TEST_F(ChangeNotificationTest, TouchInAWatchedDirectoryCallsBackOncePerQueueing) {
  auto* recorder = new Recorder;
  dir->EnableNotification(recorder);
  ASSERT_FALSE(dir->InError());

  ASSERT_TRUE(TouchUntil(*recorder, 1, root)) << "no callback after touching files";
  EXPECT_EQ(recorder->Paths()[0], root) << "a directory on the watched path";

  // Looked at again only once queued anew.
  Shell("touch '" + root + "/again'");
  EXPECT_EQ(recorder->WaitFor(2, 1500ms), 1u);
  dir->CheckForChanges();
  EXPECT_EQ(recorder->WaitFor(2, 20000ms), 2u);

  dir->EnableNotification(nullptr);
  recorder->Release();
}

TEST_F(ChangeNotificationTest, ReplacingTheCallbackKeepsTheRecordedTime) {
  auto* first = new Recorder;
  dir->EnableNotification(first);
  ASSERT_TRUE(TouchUntil(*first, 1, root));

  // Changed while not queued; the new callback sees it at the next look,
  // which it would not if the reading had started over.
  Shell("touch '" + root + "/later'");
  bool second_gone = false;
  auto* second = new Recorder(&second_gone);
  dir->EnableNotification(second);
  EXPECT_EQ(second->WaitFor(1, 20000ms), 1u);
  EXPECT_EQ(first->WaitFor(2, 0ms), 1u);

  first->Release();
  second->Release();
  EXPECT_FALSE(second_gone) << "the watched directory holds a reference";
  dir.reset();  // stops notification
  for (int i = 0; i < 100 && !second_gone; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(second_gone) << "the last reference went with the directory";
}

TEST_F(ChangeNotificationTest, RemovedDirectoryCountsAsChanged) {
  ASSERT_EQ(mkdir(Path("watched").c_str(), 0755), 0);
  std::unique_ptr<posix_dir> watched(dir->OpenDir(u"watched"));
  auto* recorder = new Recorder;
  watched->EnableNotification(recorder);
  // Let the first look take its reading: touching inside gives a callback.
  ASSERT_TRUE(TouchUntil(*recorder, 1, Path("watched")));
  Shell("rm -rf '" + Path("watched") + "'");
  watched->CheckForChanges();
  EXPECT_EQ(recorder->WaitFor(2, 20000ms), 2u);
  watched.reset();
  recorder->Release();
}

TEST_F(ChangeNotificationTest, StoppingAnUnwatchedDirectoryOnlyClearsItsError) {
  dir->OpenSpecialDir(150);
  ASSERT_TRUE(dir->InError());
  dir->EnableNotification(nullptr);
  EXPECT_FALSE(dir->InError());
  dir->CheckForChanges();  // not watched: nothing
  EXPECT_FALSE(dir->InError());
}

TEST(NotificationPace, OneLookPerWakeUpAtLeast100MsApart) {
  EXPECT_EQ(NotificationPauseMs(1), 1000);
  EXPECT_EQ(NotificationPauseMs(4), 250);
  EXPECT_EQ(NotificationPauseMs(10), 100);
  EXPECT_EQ(NotificationPauseMs(11), 100);
  EXPECT_EQ(NotificationPauseMs(20), 100);
}

}  // namespace
