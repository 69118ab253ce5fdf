# The time, in seconds, of the test cases that take longest (measured under
# the sanitizers on a loaded two-processor host), given to ctest as their
# COST so that a parallel run starts them first. ctest orders a run by the
# times of the tree's last run; a new tree has none, and its longest cases,
# among the last that the folders list, ended the run on one processor while
# the other idled. The first pattern a test's name matches gives its time;
# a case listed nowhere keeps ctest's own ordering. The guest tests come
# before all of these (ov_test_dir).
set(ov_test_costs
    "^TransferCommitTest\\.EveryEndOfACommitSaysWhetherItsRecordStands$" 110
    "^TransferEndsTest\\.ReaderThatGoesCancelsOrLetsTheRunEndWhole$" 100
    "^EveryStepAndFailure/CommitTable\\..*/CommitLock_" 140
    "^XfsDamageTable\\." 120
    "^Kinds/ExtDamageTableFamily\\." 60
    "^ExtDamageTable\\." 60
    "^Seeds/TransferSequenceTest\\." 100
    "^TransferCommitTest\\." 45
    "^TransferEndsTest\\." 35
    "^TransferNamesTest\\." 30
    "^TransferFaultsTest\\." 30
    "^EveryStepAndFailure/CommitTable\\." 30
    "^ReadmeWalkthrough\\." 45
    "^HFSPlusTreeCheck\\.FixtureDamageIsRefusedByCheckAndCopies$" 55
    "^HFSPlusMkfsDamage\\.NamedDamageIsRefusedByCheckAndCopies$" 160
    "^HFSPlusMkfsDamage\\.RandomDamageIsJudgedAsFsckJudgesIt$" 100)

# The cases that mostly wait: on the simulator's held-up replies, leases
# that must lapse and runs stopped part-way, each keeping well under a
# quarter of a processor busy (an upload commit's row: 14 s of processor
# time in 144 s). A run of scripts/test gives ctest four slots a processor
# (its resource "processors"): every case takes four, these take one, so
# that four of them run beside each busy case instead of each holding a
# processor idle for its waits. A ctest run without the resource file
# (a run by hand) ignores the slots.
set(ov_waiting_tests
    "^EveryStepAndFailure/CommitTable\\."
    "^TransferCommitTest\\."
    "^TransferEndsTest\\."
    "^Seeds/TransferSequenceTest\\."
    "^TransferNamesTest\\."
    "^TransferFaultsTest\\."
    "^TransferCancelTest\\."
    "^TransferStalledCancelTest\\.")

# Sets the COST (and, for the longest, a TIMEOUT) of each test named in
# `tests` that a pattern matches, and the processor slots each takes. Run
# by ctest, after the discovered tests of a program are added.
function(ov_apply_test_costs)
  foreach(test IN LISTS ARGN)
    set(slots 4)
    foreach(pattern IN LISTS ov_waiting_tests)
      if(test MATCHES "${pattern}")
        set(slots 1)
        break()
      endif()
    endforeach()
    set_tests_properties("${test}" PROPERTIES RESOURCE_GROUPS "processors:${slots}")
    set(i 0)
    list(LENGTH ov_test_costs n)
    while(i LESS n)
      list(GET ov_test_costs ${i} pattern)
      math(EXPR j "${i} + 1")
      list(GET ov_test_costs ${j} seconds)
      if(test MATCHES "${pattern}")
        set_tests_properties("${test}" PROPERTIES COST ${seconds})
        # A case that takes minutes gets four times its time before it is
        # taken for hung, where the run's default (600 s) is shorter.
        math(EXPR limit "${seconds} * 4")
        if(limit GREATER 600)
          set_tests_properties("${test}" PROPERTIES TIMEOUT ${limit})
        endif()
        break()
      endif()
      math(EXPR i "${i} + 2")
    endwhile()
  endforeach()
endfunction()
