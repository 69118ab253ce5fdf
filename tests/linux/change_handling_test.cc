// Change messages handed to the disk support in batches: pairs that cancel,
// repeats handled once, the waits for the partition list through the
// sleeper, the maps enumerated again and the codes the clients get (the disk
// of an added volume first, until a change message has been seen), and the
// messages passed over (the system's own virtual disks, a stopped support).
#include "linux/change_handling.h"

#include <gtest/gtest.h>

#include "enumeration_fixture.h"

namespace {

using LinuxEx::hook_message;

TEST(CleanMessageBatchTest, PairsCancelAndRepeatsGo) {
  // 8:17 is a volume device, 8:16 a whole disk.
  const auto is_volume = [](const hook_message& m) { return m.major == 8 && m.minor == 17; };
  const struct {
    const char* what;
    std::vector<hook_message> in;
    std::vector<hook_message> out;
  } cases[] = {
      {"volume added and removed", {{256, 8, 17}, {257, 8, 17}}, {}},
      {"volume removed and added", {{257, 8, 17}, {7, 1, 1}, {256, 8, 17}}, {{7, 1, 1}}},
      {"whole disk pair kept", {{256, 8, 16}, {257, 8, 16}}, {{256, 8, 16}, {257, 8, 16}}},
      {"partition pair of any device", {{259, 8, 33}, {260, 8, 33}, {259, 8, 34}}, {{259, 8, 34}}},
      {"a partition message does not cancel a disk message",
       {{259, 8, 17}, {257, 8, 17}},
       {{259, 8, 17}, {257, 8, 17}}},
      {"one pair per message", {{256, 8, 17}, {257, 8, 17}, {257, 8, 17}}, {{257, 8, 17}}},
      {"repeats",
       {{261, 8, 17}, {258, 8, 16}, {261, 8, 17}, {261, 8, 18}},
       {{261, 8, 17}, {258, 8, 16}, {261, 8, 18}}},
      {"a message three times", {{261, 8, 17}, {261, 8, 17}, {261, 8, 17}}, {{261, 8, 17}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(LinuxEx::CleanMessageBatch(c.in, is_volume), c.out);
  }
}

std::vector<hook_message> g_delivered;
void KeepDelivered(const hook_message* messages, void*) {
  for (; messages->code != 0; ++messages) g_delivered.push_back(*messages);
}

class ChangeHandlingTest : public enumeration_test::EnumerationFixture {
 protected:
  void SetUp() override {
    EnumerationFixture::SetUp();
    Support(true);
    OpenControl();
    notifier->RegisterBlkHookCallback(&KeepDelivered, nullptr);
    g_delivered.clear();
    Partitions(kDisk);
    ASSERT_TRUE(Enumerate(1));
    ASSERT_TRUE(Enumerate(0));
  }
  // Hands one batch to the handler as the notifier would.
  void Deliver(std::vector<hook_message> batch) {
    batch.push_back(hook_message());
    LinuxEx::LinexHandleBlkHookNotify(batch.data(), support.get());
  }
  std::vector<hook_message> Delivered() {
    std::vector<hook_message> out;
    out.swap(g_delivered);
    return out;
  }
  static constexpr char kDisk[] = "8 16 1000 sdb\n8 32 1000 sdc\n";
};

TEST_F(ChangeHandlingTest, AddedVolumeGivesItsDiskThenTheVolumes) {
  Partitions(std::string(kDisk) + "8 17 500 sdb1\n");
  Deliver({{259, 8, 17}});
  EXPECT_EQ(Delivered(), (std::vector<hook_message>{{3, 8, 16}, {2, 8, 17}}));
  EXPECT_EQ(Names(0), (std::map<uint32_t, std::string>{{1, "sdb1"}}));
  EXPECT_TRUE(sleeper.pauses.empty());
  // A changed volume: code 5; from then on the disk is not announced.
  Deliver({{261, 8, 17}, {261, 8, 17}});
  EXPECT_EQ(Delivered(), (std::vector<hook_message>{{5, 8, 17}}));
  Partitions(std::string(kDisk) + "8 17 500 sdb1\n8 33 200 sdc1\n");
  Deliver({{259, 8, 33}});
  EXPECT_EQ(Delivered(), (std::vector<hook_message>{{2, 8, 33}}));
  EXPECT_EQ(Names(0), (std::map<uint32_t, std::string>{{1, "sdb1"}, {2, "sdc1"}}));
}

TEST_F(ChangeHandlingTest, RemovedVolumeFoundWhileStillListed) {
  Partitions(std::string(kDisk) + "8 17 500 sdb1\n");
  Deliver({{259, 8, 17}});
  Delivered();
  Partitions(kDisk);
  Deliver({{260, 8, 17}});
  EXPECT_EQ(Delivered(), (std::vector<hook_message>{{3, 8, 16}, {2, 8, 17}}));
  EXPECT_TRUE(support->GetVolsMap().empty());
}

TEST_F(ChangeHandlingTest, DisksEnumeratedAgainAndWaitsThroughTheSleeper) {
  // The list shows the new disk only after the third check.
  sleeper.on_pause = [this](size_t pause) {
    if (pause == 2) Partitions(std::string(kDisk) + "8 48 1000 sdd\n");
  };
  Deliver({{256, 8, 48}});
  EXPECT_EQ(sleeper.pauses, (std::vector<uint32_t>{50, 50}));
  EXPECT_EQ(Delivered(), (std::vector<hook_message>{{1, 8, 48}}));
  EXPECT_EQ(Names(1), (std::map<uint32_t, std::string>{{1, "sdb"}, {2, "sdc"}, {3, "sdd"}}));
  // A removal the list never agrees with costs ten waits, no more.
  sleeper.on_pause = nullptr;
  sleeper.pauses.clear();
  Deliver({{257, 8, 48}});
  EXPECT_EQ(sleeper.pauses, std::vector<uint32_t>(10, 50));
  EXPECT_EQ(Delivered(), (std::vector<hook_message>{{1, 8, 48}}));
  // Numbers 0:0 are not waited for.
  sleeper.pauses.clear();
  Deliver({{256, 0, 0}});
  EXPECT_TRUE(sleeper.pauses.empty());
}

// A loop device keeps its node: attached or detached, the kernel sends only
// a change, its size going from 0 (into the partition list) or to 0 (out of
// it); a card put into or pulled from its reader likewise. Those changes
// are its arrival and its removal: the clients hear the volumes' code both
// times, as for a volume added and removed, and of a real change only while
// the device stays. A change of a device listed nowhere and not there (it
// came and went before its message was handled) says nothing.
TEST_F(ChangeHandlingTest, ChangeOfADeviceThatCameOrWentIsItsArrivalOrRemoval) {
  const std::string loop = "7 4 1024 loop4\n";
  Partitions(kDisk + loop);
  Deliver({{258, 7, 4}});
  EXPECT_EQ(Delivered(), (std::vector<hook_message>{{2, 7, 4}}));
  EXPECT_EQ(Names(0), (std::map<uint32_t, std::string>{{1, "loop4"}}));
  Deliver({{258, 7, 4}});
  EXPECT_EQ(Delivered(), (std::vector<hook_message>{{5, 7, 4}}));
  // Detached: the volume goes and the clients get the volumes' code.
  Partitions(kDisk);
  Deliver({{258, 7, 4}, {258, 7, 4}});
  EXPECT_EQ(Delivered(), (std::vector<hook_message>{{2, 7, 4}}));
  EXPECT_TRUE(support->GetVolsMap().empty());
  // The same for a disk whose medium went.
  Partitions("8 32 1000 sdc\n");
  Deliver({{258, 8, 16}});
  EXPECT_EQ(Delivered(), (std::vector<hook_message>{{1, 8, 16}}));
  EXPECT_EQ(Names(1), (std::map<uint32_t, std::string>{{2, "sdc"}}));
  // Gone and unlisted: attached and detached again before the handling.
  for (const hook_message& m : {hook_message{258, 8, 16}, hook_message{258, 7, 4}}) {
    Deliver({m, m});
    EXPECT_TRUE(Delivered().empty()) << m.major << ":" << m.minor;
  }
  EXPECT_TRUE(support->GetVolsMap().empty());
}

// Loop devices detached back to back: the enumeration for the first finds
// the others gone as well. Each is still reported as a removal of a volume,
// whether its messages come in the same batch or later, and the later ones
// without enumerating again (a device that appeared meanwhile without a
// message of its own is not listed yet).
TEST_F(ChangeHandlingTest, DevicesGoneTogetherAreEachReportedAsARemoval) {
  const std::string loops = "7 4 1024 loop4\n7 5 1024 loop5\n7 6 1024 loop6\n";
  for (const bool one_batch : {true, false}) {
    SCOPED_TRACE(one_batch ? "one batch" : "a batch each");
    Partitions(kDisk + loops);
    ASSERT_TRUE(Enumerate(0));
    ASSERT_EQ(support->GetVolsMap().size(), 3u);
    Partitions(kDisk);
    std::vector<hook_message> batches[3] = {
        {{258, 7, 4}, {258, 7, 4}}, {{258, 7, 5}, {258, 7, 5}}, {{258, 7, 6}, {258, 7, 6}}};
    if (one_batch) {
      Deliver({{258, 7, 4}, {258, 7, 4}, {258, 7, 5}, {258, 7, 5}, {258, 7, 6}, {258, 7, 6}});
    } else {
      Deliver(batches[0]);
      Partitions(std::string(kDisk) + "7 9 1024 loop9\n");
      Deliver(batches[1]);
      Deliver(batches[2]);
    }
    EXPECT_EQ(Delivered(), (std::vector<hook_message>{{2, 7, 4}, {2, 7, 5}, {2, 7, 6}}));
    EXPECT_TRUE(support->GetVolsMap().empty());
    EXPECT_TRUE(support->DepartedDevices().empty());
    // A second change of a device already reported gone says nothing.
    Deliver({{258, 7, 5}});
    EXPECT_TRUE(Delivered().empty());
  }
}

// Loop devices attached back to back: the enumeration for the first finds
// the others as well. Each is still announced as an arrival, whether its
// message comes in the same batch or later, the later ones without
// enumerating again; one that went again before its own message was handled
// is announced neither as come nor as gone, and leaves the map.
TEST_F(ChangeHandlingTest, DevicesComingTogetherAreEachAnnouncedOnce) {
  const std::string loops = "7 4 1024 loop4\n7 5 1024 loop5\n7 6 1024 loop6\n";
  for (const bool one_batch : {true, false}) {
    SCOPED_TRACE(one_batch ? "one batch" : "a batch each");
    Partitions(kDisk);
    ASSERT_TRUE(Enumerate(0));
    ASSERT_TRUE(support->GetVolsMap().empty());
    Partitions(kDisk + loops);
    if (one_batch) {
      Deliver({{258, 7, 4}, {258, 7, 5}, {258, 7, 6}});
    } else {
      Deliver({{258, 7, 4}});
      // loop6 went again before its message came.
      Partitions(std::string(kDisk) + "7 4 1024 loop4\n7 5 1024 loop5\n");
      Deliver({{258, 7, 5}});
      Deliver({{258, 7, 6}});
    }
    const std::vector<hook_message> arrived = Delivered();
    if (one_batch) {
      EXPECT_EQ(arrived, (std::vector<hook_message>{{2, 7, 4}, {2, 7, 5}, {2, 7, 6}}));
      EXPECT_EQ(Names(0).size(), 3u);
    } else {
      EXPECT_EQ(arrived, (std::vector<hook_message>{{2, 7, 4}, {2, 7, 5}}));
      EXPECT_EQ(Names(0).size(), 2u);
    }
    EXPECT_TRUE(support->ArrivedDevices().empty());
    EXPECT_TRUE(support->DepartedDevices().empty());
    // Each then goes once: a removal for every device announced, nothing
    // for the one that was not.
    Partitions(kDisk);
    Deliver({{258, 7, 4}, {258, 7, 5}, {258, 7, 6}});
    const std::vector<hook_message> gone = Delivered();
    EXPECT_EQ(gone.size(), arrived.size());
    for (const hook_message& m : gone) EXPECT_EQ(m.code, 2u);
    EXPECT_TRUE(support->GetVolsMap().empty());
  }
}

// A volume the kernel's list no longer names (the caches were refreshed
// after it went) is still a volume: its removal is announced as one and it
// leaves the volumes map.
TEST_F(ChangeHandlingTest, RemovalOfAVolumeTheKernelNoLongerNames) {
  Partitions(std::string(kDisk) + "7 4 1024 loop4\n");
  ASSERT_TRUE(Enumerate(0));
  Partitions(kDisk);
  ASSERT_TRUE(Enumerate(1));  // refreshes the caches, the volumes stay
  ASSERT_EQ(support->GetVolsMap().size(), 1u);
  Deliver({{257, 7, 4}});
  EXPECT_EQ(Delivered(), (std::vector<hook_message>{{2, 7, 4}}));
  EXPECT_TRUE(support->GetVolsMap().empty());
}

TEST_F(ChangeHandlingTest, CancelledPairsAndMessagesPassedOver) {
  Partitions(std::string(kDisk) + "8 17 500 sdb1\n");
  Deliver({{259, 8, 17}});
  Delivered();
  // An addition and removal of one volume device cancel out.
  Deliver({{256, 8, 17}, {257, 8, 17}});
  EXPECT_TRUE(Delivered().empty());
  // Other codes go to the clients unchanged.
  Deliver({{7, 8, 16}});
  EXPECT_EQ(Delivered(), (std::vector<hook_message>{{7, 8, 16}}));
  // The system's own virtual disk driver is not watched.
  linux_test::WriteFile(dir / "proc/devices",
                        "Character devices:\n  1 mem\n\nBlock devices:\n  8 sd\n250 kvdisk\n");
  Deliver({{256, 250, 0}, {7, 250, 1}});
  EXPECT_TRUE(Delivered().empty());
  // Nothing while the support is stopped.
  support->SetDiskSupportState(1);
  Deliver({{7, 8, 16}, {258, 8, 16}});
  EXPECT_TRUE(Delivered().empty());
}

}  // namespace
