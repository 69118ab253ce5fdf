# ov_library(name dir deps...): a static library of every .cc in the folder.
# Globbing keeps folders independent: adding a source file needs no edit here.
function(ov_library name)
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc
       ${CMAKE_CURRENT_SOURCE_DIR}/*/*.cc)
  add_library(${name} STATIC ${srcs})
  target_link_libraries(${name} PUBLIC ${ARGN})
endfunction()

# ov_test_dir(library... [RUNS target...] [ALONE file...] [SEPARATE]):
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
# The files of that program are compiled a few at a time, each group as one
# translation unit (see _ov_test_batches), in the object library
# <folder>_test_objects, to which a folder gives a definition one of its files
# needs; SEPARATE compiles each file alone, for a folder whose files still
# define the same names or open namespaces for the files after them (and for
# those not yet checked for it). Three
# kinds of file get a program of their own, named <folder>_<file>:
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
  cmake_parse_arguments(arg "SEPARATE" "" "ALONE;RUNS" ${ARGN})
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
      list(APPEND members ${t})
    endif()
  endforeach()
  if(members)
    set(objects ${d}_test_objects)
    set(batch ${OV_TEST_BATCH})
    if(arg_SEPARATE)
      set(batch 1)
    endif()
    _ov_test_batches(batches ${batch} ${members})
    add_library(${objects} OBJECT ${batches})
    _ov_test_compile_options(${objects})
    target_link_libraries(${objects} PUBLIC test_support ${libs} GTest::gtest GTest::gmock)
    add_executable(${d}_tests)
    target_link_libraries(${d}_tests PRIVATE ${objects} GTest::gtest_main)
    _ov_test_discover(${d}_tests)
    # The linker would silently keep one of two weak definitions that two
    # groups each made of the same name: the check refuses the program then.
    add_custom_command(TARGET ${d}_tests POST_BUILD
        COMMAND Python3::Interpreter ${CMAKE_SOURCE_DIR}/cmake/check_test_symbols.py
                ${CMAKE_SOURCE_DIR} $<TARGET_OBJECTS:${objects}>
        WORKING_DIRECTORY ${CMAKE_BINARY_DIR} VERBATIM COMMAND_EXPAND_LISTS)
    if(arg_RUNS)
      add_dependencies(${d}_tests ${arg_RUNS})
    endif()
  endif()
endfunction()

# Test files compiled together, `batch` to a translation unit: the
# compiler reads the test framework's and the standard library's headers,
# and instantiates their templates, once for the group instead of once a
# file, and under the sanitizers that was most of a test file's compile
# time (tests/fs/ntfs, 22 files: 333 s of processor time alone, 155 s in
# groups of 8). The files of a folder therefore share one scope: the names a test
# file defines outside a class or function (in its anonymous namespace too)
# are distinct within its folder, so that any grouping compiles, and
# check_test_symbols.py still compares the groups' objects.
#
# The groups are written into the build tree (out_var gets their paths, or
# the files themselves when each is compiled alone),
# each including its files by their path under tests/, not by an absolute
# path: the compiler cache then serves the same object to every checkout.
set(OV_TEST_BATCH 8 CACHE STRING "Test files compiled as one translation unit")
function(_ov_test_batches out_var batch)
  if(batch EQUAL 1)
    set(${out_var} ${ARGN} PARENT_SCOPE)
    return()
  endif()
  set(batches)
  set(content)
  set(count 0)
  set(index 0)
  foreach(t ${ARGN})
    file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR}/tests ${t})
    string(APPEND content "#include \"${rel}\"\n")
    math(EXPR count "${count} + 1")
    if(count EQUAL batch)
      _ov_test_write_batch(${index} "${content}" batches)
      math(EXPR index "${index} + 1")
      set(content)
      set(count 0)
    endif()
  endforeach()
  if(count GREATER 0)
    _ov_test_write_batch(${index} "${content}" batches)
  endif()
  set(${out_var} ${batches} PARENT_SCOPE)
endfunction()

# Writes group `index` (only when its text changed, so that a new configure
# recompiles nothing) and appends its path to the list `list_var`; a group of
# one file is that file.
function(_ov_test_write_batch index content list_var)
  if(content MATCHES "^#include \"([^\n]*)\"\n$")
    set(${list_var} ${${list_var}} ${CMAKE_SOURCE_DIR}/tests/${CMAKE_MATCH_1} PARENT_SCOPE)
    return()
  endif()
  set(path ${CMAKE_CURRENT_BINARY_DIR}/test_group_${index}.cc)
  file(CONFIGURE OUTPUT ${path} CONTENT "${content}" @ONLY)
  set(${list_var} ${${list_var}} ${path} PARENT_SCOPE)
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
# tried on every row (OV_FULL_TABLES=1; tests/fs/framework/damaged_volume.h),
# as one ctest entry of the label "full". scripts/test leaves the label
# out: the same tables run there with those requests on each table's first
# row; `ctest -L full` in build/test runs these.
function(ov_full_tables_test name program filter)
  add_test(NAME ${name} COMMAND ${program} --gtest_filter=${filter})
  set_tests_properties(${name} PROPERTIES LABELS full TIMEOUT 14400 RESOURCE_GROUPS processors:4
      ENVIRONMENT "QUANDOR_SAFE_CLOSE=abort;OV_FULL_TABLES=1"
      ENVIRONMENT_MODIFICATION "PATH=path_list_prepend:${OV_TEST_PATH}")
endfunction()
