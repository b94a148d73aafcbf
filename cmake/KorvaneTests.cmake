# korvane_add_tests(LIBS lib... [LABELS label...])
# Every *Test.cpp in the calling folder becomes one test program and one CTest
# test, so that ctest -j runs the suites side by side, each in its own process
# with its own temporary folders and database.
function(korvane_add_tests)
  cmake_parse_arguments(KT "" "" "LIBS;LABELS" ${ARGN})
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*Test.cpp)
  file(RELATIVE_PATH folder ${CMAKE_SOURCE_DIR}/tests ${CMAKE_CURRENT_SOURCE_DIR})
  string(REPLACE "/" "_" prefix "${folder}")
  foreach(src IN LISTS tests)
    get_filename_component(name ${src} NAME_WE)
    set(target ${prefix}_${name})
    add_executable(${target} ${src})
    target_link_libraries(${target} PRIVATE ${KT_LIBS} korvane_test_support GTest::gtest GTest::gmock GTest::gtest_main)
    add_test(NAME ${folder}/${name} COMMAND ${target})
    set(labels ${folder} ${KT_LABELS})
    set_tests_properties(${folder}/${name} PROPERTIES LABELS "${labels}" TIMEOUT 300)
    if(KORVANE_SANITIZE)
      # The Firebird client and engine keep per-process converters that they never free.
      set_property(TEST ${folder}/${name} APPEND PROPERTY ENVIRONMENT
        "LSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/tests/support/lsan-firebird.supp:print_suppressions=0")
    endif()
  endforeach()
endfunction()

# Adds every sub-folder of the calling folder that has a CMakeLists.txt.
function(korvane_add_child_dirs)
  file(GLOB children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
  foreach(child IN LISTS children)
    if(NOT child STREQUAL "support" AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()
