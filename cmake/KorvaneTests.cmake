include(GoogleTest)

# Seconds before CTest ends a test as hung: a case of a suite without a database, a whole database suite, and
# the database suites that need more (folder/File=seconds; about twice their time on a busy machine).
set(KORVANE_TEST_TIMEOUT 60)
set(KORVANE_DB_TEST_TIMEOUT 120)
set(KORVANE_TEST_TIMEOUTS
  service/shell/DatabaseOutageTest=600 service/resources/MonitoringOverHttpTest=240
  service/resources/LongWorkOverHttpTest=300
  service/devices/QueuedDataImportTest=180 service/shell/ContainerTest=180 service/resources/ReportsOverHttpTest=180
  service/resources/UsersOverHttpTest=180 service/framework/DatabaseTest=180 service/framework/CollectionsBaseTest=180
  service/framework/DatabaseSchemaTest=180 units/firebird/FirebirdStatementTest=180
  service/devices/ReadingsWriterTest=180 service/devices/CommandQueueTest=180
  service/devices/ControllerDataCollectorTest=180 service/devices/ControllersCollectionTest=180
  service/devices/StatusApplierTest=180 control/dialogs/DatabaseMaintenance=360 control/FormMain=360
  control/dialogs/ScriptAndImport=360 control/dialogs/ItemsData=240
  service/shell/HousekeepingTest=240)

# What a test source shows about the suite: "db" when it or a header of the tests' own that it includes makes
# a database or starts a database server. The support library is not followed: a suite that uses its fixtures
# names them itself.
function(korvane_test_uses_database src out)
  set(pending ${src})
  set(seen)
  set(uses FALSE)
  while(pending AND NOT uses)
    list(POP_FRONT pending file)
    list(APPEND seen ${file})
    file(READ ${file} text)
    if(text MATCHES "TestDatabase|TestServer|StartServerWithDatabase|RunCreateDb|scripts/create-db")
      set(uses TRUE)
    endif()
    get_filename_component(dir ${file} DIRECTORY)
    string(REGEX MATCHALL "#include \"[^\"]+\"" includes "${text}")
    foreach(include IN LISTS includes)
      string(REGEX REPLACE "#include \"([^\"]+)\"" "\\1" name "${include}")
      foreach(base IN ITEMS ${dir} ${dir}/..)
        get_filename_component(header ${base}/${name} ABSOLUTE)
        if(EXISTS ${header} AND header MATCHES "^${CMAKE_SOURCE_DIR}/tests/" AND
           NOT header MATCHES "^${CMAKE_SOURCE_DIR}/tests/support/" AND NOT header IN_LIST seen)
          list(APPEND pending ${header})
          break()
        endif()
      endforeach()
    endforeach()
  endwhile()
  set(${out} ${uses} PARENT_SCOPE)
endfunction()

# The labels, the time limit per case and the environment of the suite built from src: <out>_LABELS,
# <out>_TIMEOUT and <out>_ENV. extraLabels: the folder's own (net, say). A suite that is not labelled db gets
# KORVANE_TEST_WITHOUT_DB, which makes the tests' database fixtures refuse to work, so a suite that opens a
# database without the label fails instead of slowing the quick loop (ctest -LE db).
function(korvane_test_properties src folder name extraLabels out)
  set(labels ${folder} ${extraLabels})
  korvane_test_uses_database(${src} usesDb)
  if(usesDb)
    list(APPEND labels db)
  endif()
  list(REMOVE_DUPLICATES labels)
  set(env)
  set(timeout ${KORVANE_TEST_TIMEOUT})
  if("db" IN_LIST labels)
    set(timeout ${KORVANE_DB_TEST_TIMEOUT})
  else()
    list(APPEND env KORVANE_TEST_WITHOUT_DB=1)
  endif()
  foreach(entry IN LISTS KORVANE_TEST_TIMEOUTS)
    if(entry MATCHES "^${folder}/${name}=([0-9]+)$")
      set(timeout ${CMAKE_MATCH_1})
    endif()
  endforeach()
  if(KORVANE_SANITIZE)
    # A case of a database suite is taken as hung after 60 s (tests/support/DatabaseFixture.cpp); the sanitizers
    # run it several times slower (a large data log's import: 7 s, 60 s with them, 136 s beside the whole suite),
    # so both limits grow alike.
    list(APPEND env KORVANE_TEST_CASE_SECONDS=180)
    math(EXPR timeout "${timeout} * 3")
    # The Firebird client and engine keep per-process converters that they never free.
    list(APPEND env
      "LSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/tests/support/lsan-firebird.supp:print_suppressions=0")
  endif()
  set(${out}_LABELS "${labels}" PARENT_SCOPE)
  set(${out}_TIMEOUT ${timeout} PARENT_SCOPE)
  set(${out}_ENV "${env}" PARENT_SCOPE)
endfunction()

# korvane_add_tests(LIBS lib... [LABELS label...] [NET suite...])
# Every *Test.cpp in the calling folder becomes one test program. CTest runs each case of a suite without a
# database as a test of its own, named folder/File/Suite.Case (units/vask/XMLUtilsTest/XMLUtils.ReadsAttributes),
# so that a hang costs one case's time limit; the cases are listed when CTest runs, not when the program is
# built. A database suite is one test, folder/File. LABELS go to every suite of the folder; the suites named after NET (file names
# without .cpp) talk over loopback sockets and get the net label.
function(korvane_add_tests)
  cmake_parse_arguments(KT "" "" "LIBS;LABELS;NET" ${ARGN})
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*Test.cpp)
  file(RELATIVE_PATH folder ${CMAKE_SOURCE_DIR}/tests ${CMAKE_CURRENT_SOURCE_DIR})
  string(REPLACE "/" "_" prefix "${folder}")
  foreach(src IN LISTS tests)
    get_filename_component(name ${src} NAME_WE)
    set(target ${prefix}_${name})
    add_executable(${target} ${src})
    target_link_libraries(${target} PRIVATE ${KT_LIBS} korvane_test_support GTest::gtest GTest::gmock GTest::gtest_main)
    set(labels ${KT_LABELS})
    if(name IN_LIST KT_NET)
      list(APPEND labels net)
    endif()
    korvane_test_properties(${src} ${folder} ${name} "${labels}" suite)
    # A database suite runs whole: a process per case would start the database engine once per case, which
    # costs seconds each on a busy machine and made the whole run slower, not faster.
    if("db" IN_LIST suite_LABELS)
      add_test(NAME ${folder}/${name} COMMAND ${target})
      set_tests_properties(${folder}/${name} PROPERTIES LABELS "${suite_LABELS}" TIMEOUT ${suite_TIMEOUT}
                                                        ENVIRONMENT "${suite_ENV}")
      continue()
    endif()
    gtest_discover_tests(${target} TEST_PREFIX ${folder}/${name}/ TEST_LIST ${target}_cases
                         DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60)
    # The properties hold lists, which the discovery's own PROPERTIES would flatten: a script of ours that
    # CTest reads after the discovery's sets them on the listed cases.
    set(script ${CMAKE_CURRENT_BINARY_DIR}/${target}_properties.cmake)
    file(WRITE ${script}
      "if(${target}_cases)\n"
      "  set_tests_properties(\${${target}_cases} PROPERTIES LABELS [==[${suite_LABELS}]==]\n"
      "    TIMEOUT ${suite_TIMEOUT} ENVIRONMENT [==[${suite_ENV}]==])\n"
      "endif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${script})
  endforeach()
endfunction()

# korvane_add_shared_engine_test(File Filter): the cases of the suite File (in the calling folder) that the GoogleTest
# filter names, run again with the embedded engine in its shared mode (a page cache per attachment), as the service
# runs it beside the panel (scripts/shared-engine), as the test folder/File/shared-engine. The suite's own run keeps
# the engine's exclusive mode: the engine reads its mode once per process, from $FIREBIRD/firebird.conf. The cases
# find KORVANE_TEST_SHARED_ENGINE set.
function(korvane_add_shared_engine_test name filter)
  file(RELATIVE_PATH folder ${CMAKE_SOURCE_DIR}/tests ${CMAKE_CURRENT_SOURCE_DIR})
  string(REPLACE "/" "_" prefix "${folder}")
  set(root ${CMAKE_BINARY_DIR}/shared-engine)
  file(GLOB messages /usr/lib/*/firebird/3.0/firebird.msg)
  if(NOT messages)
    message(WARNING "No Firebird 3.0 engine found: ${folder}/${name}/shared-engine is left out")
    return()
  endif()
  list(GET messages 0 message)
  get_filename_component(home ${message} DIRECTORY)
  file(MAKE_DIRECTORY ${root})
  foreach(file IN ITEMS firebird.msg plugins.conf)
    if(NOT EXISTS ${root}/${file})
      file(CREATE_LINK ${home}/${file} ${root}/${file} SYMBOLIC)
    endif()
  endforeach()
  file(WRITE ${root}/firebird.conf "include ${home}/firebird.conf\nServerMode = SuperClassic\n")
  korvane_test_properties(${CMAKE_CURRENT_SOURCE_DIR}/${name}.cpp ${folder} ${name} "" suite)
  add_test(NAME ${folder}/${name}/shared-engine COMMAND ${prefix}_${name} --gtest_filter=${filter})
  set_tests_properties(${folder}/${name}/shared-engine PROPERTIES LABELS "${suite_LABELS}" TIMEOUT ${suite_TIMEOUT}
                       ENVIRONMENT "${suite_ENV};FIREBIRD=${root};KORVANE_TEST_SHARED_ENGINE=1")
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
