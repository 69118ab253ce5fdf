# ov_library(name dir deps...): a static library of every .cc in the folder.
# Globbing keeps folders independent: adding a source file needs no edit here.
function(ov_library name)
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc
       ${CMAKE_CURRENT_SOURCE_DIR}/*/*.cc)
  add_library(${name} STATIC ${srcs})
  target_link_libraries(${name} PUBLIC ${ARGN})
endfunction()

# ov_test_dir(library... [RUNS target...] [ALONE file...]):
# the folder's tests, every *_test.cc in it, with the shared test support
# (tests/support). RUNS names the programs the tests start (ov_fsproc,
# ov_gateway_sim, ...), built before the folder's test programs are linked.
#
# The files of a folder are linked into one program, <folder>_tests, rather
# than one program each: every program links most of the libraries under the
# sanitizers, so linking and the tree's disk grew with the number of
# programs. Each test case is still its own CTest entry and runs in a process
# of its own (--gtest_filter), as before.
#
# Each file is compiled as an object library named <folder>_<file> (the name
# its own program once had), so that a folder can give one file a definition,
# a library or a program it needs built first. Three kinds of file get a
# program of their own, named <folder>_<file>:
#  - a file named in ALONE, which changes the whole process (one that
#    replaces the global operator new would take the sanitizer's checks of
#    new and delete from every other test of the folder);
#  - a *_guest_test.cc, which boots the QEMU test guest (and may first make
#    its volumes): a longer time than the run's default, the label "guest",
#    and a high cost so that a parallel run starts it first instead of ending
#    on it. Two guests never run at once (the lock "guest"): under emulation
#    each keeps the host's processors busy at times. A guest test is one
#    processor's work, not two: on average it kept less than one busy (its
#    boots wait on the emulated disks and the host's tools between them),
#    and holding two made a run on two processors idle one of them for the
#    length of every guest test, end to end;
#  - a *_serial_test.cc, whose cases run alone (RUN_SERIAL): one that
#    measures how the system answers the machine's own events (devices
#    coming and going), since the tests of other programs attaching and
#    detaching loop devices at the same time would queue their events in
#    front; or one whose volumes change what any other run on the machine
#    may write (a FUSE server whose backing cannot be seen, with a loop
#    device over a file of its volume mounted, holds back every write in
#    place).
#
# The checkout's paths come from TestSupport::SourceDir() and BinaryDir(), not
# from definitions here, so that the test objects do not depend on where the
# tree is checked out. Tests are listed when ctest starts (PRE_TEST), so a
# build runs no test program.
function(ov_test_dir)
  cmake_parse_arguments(arg "" "" "ALONE;RUNS" ${ARGN})
  set(libs ${arg_UNPARSED_ARGUMENTS})
  get_filename_component(d ${CMAKE_CURRENT_SOURCE_DIR} NAME)
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cc)
  set(members)
  foreach(t ${tests})
    get_filename_component(n ${t} NAME_WE)
    set(target ${d}_${n})
    if(n IN_LIST arg_ALONE OR n MATCHES "_(guest|serial)_test$")
      add_executable(${target} ${t})
      _ov_test_compile_options(${target})
      target_link_libraries(${target} PRIVATE test_support ${libs} GTest::gtest GTest::gmock
                            GTest::gtest_main)
      set(properties)
      if(n MATCHES "_guest_test$")
        set(properties TIMEOUT 2400 LABELS guest COST 100000 RESOURCE_LOCK guest)
      elseif(n MATCHES "_serial_test$")
        set(properties RUN_SERIAL TRUE)
      endif()
      _ov_test_discover(${target} ${properties})
      if(arg_RUNS)
        add_dependencies(${target} ${arg_RUNS})
      endif()
    else()
      add_library(${target} OBJECT ${t})
      _ov_test_compile_options(${target})
      target_link_libraries(${target} PUBLIC test_support ${libs} GTest::gtest GTest::gmock)
      list(APPEND members ${target})
    endif()
  endforeach()
  if(members)
    add_executable(${d}_tests)
    target_link_libraries(${d}_tests PRIVATE ${members} GTest::gtest_main)
    _ov_test_discover(${d}_tests)
    # The linker would silently keep one of two weak definitions that two
    # files each made of the same name: the check refuses the program then.
    set(objects)
    foreach(m ${members})
      list(APPEND objects $<TARGET_OBJECTS:${m}>)
    endforeach()
    add_custom_command(TARGET ${d}_tests POST_BUILD
        COMMAND Python3::Interpreter ${CMAKE_SOURCE_DIR}/cmake/check_test_symbols.py
                ${CMAKE_SOURCE_DIR} ${objects}
        WORKING_DIRECTORY ${CMAKE_BINARY_DIR} VERBATIM)
    if(arg_RUNS)
      add_dependencies(${d}_tests ${arg_RUNS})
    endif()
  endif()
endfunction()

# The test files themselves are compiled without optimisation. Under the
# sanitizers, optimising the expanded test macros took twice the time of
# compiling them, and the test files were most of the build; the code under
# test is in the libraries, built as the tree says, and the sanitizers check
# unoptimised code as fully.
function(_ov_test_compile_options target)
  target_compile_options(${target} PRIVATE -O0)
endfunction()

# Registers each test case of `program` with CTest, with the test-run
# environment (the tree's python3 first on PATH) and the CTest properties
# given after the name. A case of a parameterised test is named by its
# instance name alone: its parameter's printed bytes may hold addresses,
# which would give it a new name on each listing (and lose ctest's record of
# its time, by which it orders a run).
function(_ov_test_discover program)
  gtest_discover_tests(${program} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES
      PROPERTIES ENVIRONMENT "QUANDOR_SAFE_CLOSE=abort"
                 ENVIRONMENT_MODIFICATION "PATH=path_list_prepend:${OV_TEST_PATH}" ${ARGN})
  # The times of the longest cases (cmake/test_costs.cmake), applied when
  # ctest has listed the program's cases: read after the listing's own file.
  set(costs ${CMAKE_CURRENT_BINARY_DIR}/${program}_costs.cmake)
  file(WRITE ${costs} "include(\"${CMAKE_SOURCE_DIR}/cmake/test_costs.cmake\")\n"
                      "ov_apply_test_costs(\${${program}_TESTS})\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${costs})
endfunction()

# ov_full_tables_test(name program filter): the damage tables of `program`
# that `filter` selects (a --gtest_filter), with every request that writes
# tried on every row (OV_FULL_TABLES=1; tests/fs/framework/copy_refusal.h),
# as one ctest entry of the label "full". scripts/test leaves the label
# out: the same tables run there with those requests on each table's first
# row; `ctest -L full` in build/test runs these.
function(ov_full_tables_test name program filter)
  add_test(NAME ${name} COMMAND ${program} --gtest_filter=${filter})
  set_tests_properties(${name} PROPERTIES LABELS full TIMEOUT 14400
      ENVIRONMENT "QUANDOR_SAFE_CLOSE=abort;OV_FULL_TABLES=1"
      ENVIRONMENT_MODIFICATION "PATH=path_list_prepend:${OV_TEST_PATH}")
endfunction()
