# ov_library(name dir deps...): a static library of every .cc in the folder.
# Globbing keeps folders independent: adding a source file needs no edit here.
function(ov_library name)
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc
       ${CMAKE_CURRENT_SOURCE_DIR}/*/*.cc)
  add_library(${name} STATIC ${srcs})
  target_link_libraries(${name} PUBLIC ${ARGN})
endfunction()

# ov_test_dir(library...): one test program per *_test.cc in the folder,
# each registered with CTest case by case, with the shared test support
# (tests/support). The checkout's paths come from TestSupport::SourceDir()
# and BinaryDir(), not from definitions here, so that the test objects do
# not depend on where the tree is checked out.
function(ov_test_dir)
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cc)
  foreach(t ${tests})
    get_filename_component(n ${t} NAME_WE)
    get_filename_component(d ${CMAKE_CURRENT_SOURCE_DIR} NAME)
    set(target ${d}_${n})
    add_executable(${target} ${t})
    target_link_libraries(${target} PRIVATE test_support ${ARGN} GTest::gtest GTest::gmock
                          GTest::gtest_main)
    # Programs named *_guest_test boot the QEMU test guest, which may first
    # make its volumes: they get a longer time than the run's default, and a
    # high cost so that a parallel run starts them first instead of ending
    # on them.
    # Programs named *_serial_test measure how the system answers the
    # machine's own events (devices coming and going): they run alone.
    set(timeout)
    if(n MATCHES "_guest_test$")
      set(timeout TIMEOUT 1200 LABELS guest COST 100000)
    elseif(n MATCHES "_serial_test$")
      set(timeout RUN_SERIAL TRUE)
    endif()
    gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60
        PROPERTIES ENVIRONMENT "QUANDOR_SAFE_CLOSE=abort" ${timeout})
  endforeach()
endfunction()
