include(GoogleTest)
# Where the tests' agents keep their storage (agents given none would derive one from the
# program's path, which is the source tree).
set(QV_TEST_STORAGE "${CMAKE_BINARY_DIR}/test-storage")
# What a JVM inside an AddressSanitizer program needs: its own SIGSEGV handling, and no leak
# check at exit (the JVM's threads outlive the test).
set(QV_JVM_ASAN_OPTIONS "ASAN_OPTIONS=handle_segv=0:allow_user_segv_handler=1:detect_leaks=0")
# Programs whose cases are slow enough to run as one CTest entry each (one process per case,
# so that ctest -j spreads them), or that hold a case that skips where it cannot run (an entry of
# its own is reported as skipped, not passed); every other program is one entry.
set(QV_TESTS_PER_CASE faults_CollectorFaultsTest launcher_host_QvHostAgentTest
    launcher_bootstrap_BootstrapNativeKitTest launcher_bootstrap_entries_JvmtiAgentBootstrapTest
    launcher_bootstrap_StoredLibraryOwnerTest
    technology_java_jvmti_JvmtiClassFileLoadHookTest
    technology_java_jvmti_JvmtiNegotiationJvmTest technology_java_jvmti_JvmtiRedefinitionTest
    technology_java_jvmti_JvmtiSilentCollectorLoadTest technology_java_TomcatTest
    technology_java_jvmti_JvmtiThreadsTest technology_sdk_NativeKitLogTest technology_sdk_NativeKitConservationTest
    technology_java_jvmti_JvmtiConservationTest technology_java_jvmti_JvmtiCollectorBoundsTest
    technology_webserver_apache_MasterOutageTest)
# The programs that take longest (20 s to nearly 3 minutes each under the sanitizers), longest
# first: ctest starts them first (their COST), so that none of them starts last and runs on
# alone while the rest of the stage is done. A fresh clone has no earlier timings to go by.
set(QV_LONG_TESTS technology_zagent_ZAgentProgramTest technology_zagent_proxy_RelayProgramTest
    technology_zagent_ZAgentHostileTest technology_webserver_php_PhpTracedRequestTest
    technology_webserver_apache_MasterOutageTest technology_zagent_ZAgentCollectorFaultTest
    wsmaster_QvWsAgentTest technology_zagent_ZAgentTest technology_webserver_php_web_PhpWebRequestTest
    launcher_apps_ZAgentChainTest technology_zagent_ZAgentFieldsProgramTest
    technology_webserver_apache_ApacheAgentHttpdTest wsmaster_WebserverAgentTest
    technology_zagent_ZAgentLaterProgramTest technology_sdk_NativeKitLogTest wsmaster_MasterControllerTest
    technology_java_TomcatTest launcher_host_QvHostAgentTest technology_sdk_NativeKitConservationTest
    technology_java_jvmti_JvmtiConservationTest technology_java_JavaInstrumentorClientTest
    launcher_apps_WatchDogTest technology_sdk_NativeKitBoundsTest technology_java_jvmti_JvmtiThreadsTest
    technology_webserver_filter_FragmentationInvarianceTest launcher_bootstrap_CollectorSessionTest
    technology_webserver_SubAgentCoreTest technology_dotnet_modules_ModuleLoadTest technology_java_JavaAgentTest)

# The compile of the tests' own code (test programs, support libraries, test helpers): without
# optimisation in the sanitizer builds (the code under test keeps its build type's flags, and the
# tests' large case bodies and tables compile in less than half the time), without the fuzz
# targets' coverage instrumentation, and with the compiler's default position-independence, so
# that the precompiled header of qvtestsupport_base matches every program (-fPIC against -fPIE).
set(QV_TEST_COMPILE_OPTIONS "$<$<CONFIG:Asan,Tsan>:-O0>")
if(QV_FUZZ_TARGETS)
  list(APPEND QV_TEST_COMPILE_OPTIONS -fno-sanitize=fuzzer-no-link)
endif()
function(qv_test_code target)
  target_compile_options(${target} PRIVATE ${QV_TEST_COMPILE_OPTIONS})
  set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE OFF)
endfunction()

# The test programs of a directory under tests/: one executable per *Test.cpp, so that each file
# builds and fails on its own, named after its path (tests/a/b/XTest.cpp: a_b_XTest), built into
# build/<type>/tests and run there. Each links the support library of its area and the areas it
# tests (LINK), and reuses the precompiled header of qvtestsupport_base.
# A test that starts threads (its own, or the agent's through a running component) declares
# "// ctest-labels: threads" in its source; the ThreadSanitizer stage runs those, and TestMain
# fails a program that leaves a thread running without the label. The programs labelled threads,
# fork and the Java tests are collected in the global properties QV_THREADS_TESTS, QV_FORK_TESTS
# and QV_JAVA_TESTS.
# qv_tests(<directory under tests> [EXCLUDE <directories under tests>...] LINK <targets>...)
function(qv_tests dir)
  cmake_parse_arguments(ARG "" "" "EXCLUDE;LINK" ${ARGN})
  set(tests_dir "${CMAKE_SOURCE_DIR}/tests")
  set(run_dir "${CMAKE_BINARY_DIR}/tests")
  file(GLOB_RECURSE test_sources CONFIGURE_DEPENDS "${tests_dir}/${dir}/*Test.cpp")
  foreach(excluded ${ARG_EXCLUDE})
    list(FILTER test_sources EXCLUDE REGEX "^${tests_dir}/${excluded}/")
  endforeach()
  foreach(src ${test_sources})
    file(RELATIVE_PATH rel "${tests_dir}" "${src}")
    string(REGEX REPLACE "\\.cpp$" "" name "${rel}")
    string(REPLACE "/" "_" name "${name}")
    add_executable(${name} "${src}")
    qv_test_code(${name})
    set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${run_dir}")
    target_link_libraries(${name} PRIVATE qvtestmain ${ARG_LINK})
    target_precompile_headers(${name} REUSE_FROM qvtestsupport_base)
    set(labels "${name}")
    file(STRINGS "${src}" declared REGEX "^// ctest-labels: " LIMIT_COUNT 1)
    if(declared)
      string(REGEX REPLACE "^// ctest-labels: *" "" declared "${declared}")
      string(REGEX REPLACE "[ ,]+" ";" declared "${declared}")
      list(APPEND labels ${declared})
    endif()
    # A JVM cannot run under ThreadSanitizer: the embedded-JVM tests carry "jvm" instead of
    # "threads" (their threads are the JVM's).
    file(STRINGS "${src}" embeds_jvm REGEX "EmbeddedJvm" LIMIT_COUNT 1)
    if(embeds_jvm)
      list(REMOVE_ITEM labels threads)
      list(APPEND labels jvm)
    endif()
    if("threads" IN_LIST labels)
      set_property(GLOBAL APPEND PROPERTY QV_THREADS_TESTS ${name})
    endif()
    if("fork" IN_LIST labels)
      set_property(GLOBAL APPEND PROPERTY QV_FORK_TESTS ${name})
    endif()
    string(REPLACE ";" "," label_text "${labels}")
    list(FIND QV_LONG_TESTS ${name} long_rank)
    list(LENGTH QV_LONG_TESTS long_count)
    set(cost 0)
    if(long_rank GREATER_EQUAL 0)
      math(EXPR cost "1000 + 10 * (${long_count} - ${long_rank})")
    endif()
    set(environment "QV_STORAGE=${QV_TEST_STORAGE}" "QV_TEST_LABELS=${label_text}")
    # The Java tests read the compiled fixtures and agent classes, also without a JVM.
    if(name MATCHES "^(technology_java_|launcher_bootstrap_entries_Jvm)")
      add_dependencies(${name} qvjavafixtures qvagentclasses qvinstrumenter)
      set_property(GLOBAL APPEND PROPERTY QV_JAVA_TESTS ${name})
    endif()
    if(embeds_jvm)
      add_dependencies(${name} qvjavafixtures qvagentclasses)
      list(APPEND environment "${QV_JVM_ASAN_OPTIONS}")
    endif()
    if(name IN_LIST QV_TESTS_PER_CASE)
      # The cases are listed when ctest starts; a script included after the listing gives them
      # the program's properties (lists do not survive gtest_discover_tests' PROPERTIES).
      gtest_discover_tests(${name} TEST_PREFIX "${name}." DISCOVERY_MODE PRE_TEST NO_PRETTY_VALUES
                           TEST_LIST ${name}_CASES WORKING_DIRECTORY "${run_dir}")
      set(properties_script "${CMAKE_CURRENT_BINARY_DIR}/${name}_properties.cmake")
      file(WRITE "${properties_script}" "set_tests_properties(\${${name}_CASES} PROPERTIES TIMEOUT 600 COST ${cost} "
                 "LABELS \"${labels}\" ENVIRONMENT \"${environment}\")\n")
      set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${properties_script}")
    else()
      # One CTest entry per program: a process per test case would spend more time starting
      # than testing. GoogleTest's output names the failing cases.
      add_test(NAME ${name} COMMAND ${name} WORKING_DIRECTORY "${run_dir}")
      set_tests_properties(${name} PROPERTIES TIMEOUT 600 COST ${cost} LABELS "${labels}" ENVIRONMENT "${environment}")
      if(embeds_jvm AND CMAKE_BUILD_TYPE STREQUAL "Tsan")
        set_tests_properties(${name} PROPERTIES DISABLED TRUE)
      endif()
    endif()
  endforeach()
endfunction()
