# Shared helpers for module CMakeLists files: one way to declare tests, protobuf
# libraries, benchmarks and fuzz targets.

find_package(Threads REQUIRED)
set(ZQE_CMAKE_DIR ${CMAKE_CURRENT_LIST_DIR})

# ThreadSanitizer (the `tsan` preset): every library is instrumented, and only the tests
# of ZQE_THREAD_TESTS below are made.
option(ZQE_TSAN "Build with ThreadSanitizer; only the tests of modules with threads" OFF)
if(ZQE_TSAN)
  if(ZQE_SANITIZE)
    message(FATAL_ERROR "ZQE_TSAN and ZQE_SANITIZE exclude each other")
  endif()
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
  # Now and then a program's random load address collides with the runtime's shadow
  # layout and it dies at start ("ThreadSanitizer failed to allocate ..."). The test
  # programs (and what they start) run with address randomisation off, which the
  # runtime's fixed layout expects; this goes before every test and test discovery.
  find_program(ZQE_SETARCH setarch REQUIRED)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${ZQE_SETARCH} ${CMAKE_HOST_SYSTEM_PROCESSOR} -R)
endif()

if(ZQE_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()

# The test binaries of the modules that run threads of their own. They are also built and
# run under ThreadSanitizer (the `tsan` preset, which builds only these; tools/test runs
# it after the main pass). A module whose code starts threads joins by adding its test
# target's name here, one line; its tests then carry the CTest label "threads".
# The app's flow tests run the whole daemon in process: its stop waits for every thread
# it started, so none runs at their exit. The device-program tests start the loopback
# cloud and zqe_device programs of the same build, so under ThreadSanitizer those run
# with it too (the test's TSAN_OPTIONS reach them).
set(ZQE_THREAD_TESTS
  vpl_tests           # threads, locks, conditions, sockets
  vplex_tests         # the HTTP client's connection pool shared by calls on many threads
  log_tests           # printing from many threads, rolling under them
  ans_tests           # device and keep-alive threads
  pxd_tests           # relay service threads, clients made for requests
  p2p_tests           # the simultaneous connect's thread
  file_utils_tests    # the thread helpers
  zqe_testing_tests   # the fakes' server threads
  ts2_tests           # link workers, listeners, connect and accept helpers, tunnels and pool
  ts2alt_tests        # the ext tunnel server's connection threads, the wrapper pools' connect and scrubber threads
  vssi_tests          # the storage-service network thread
  vcs_tests           # cancels from a second thread, stream-mode transfers
  ccd_impl_tests      # the daemon's main loop, cache lock from many threads, event waits
  photo_stream_tests  # the watcher's thread, the upload and download dispatchers, stops from other threads
  ccd_http_tests      # the local HTTP service's accept and connection threads, relay threads
  doc_tests           # the document workers and dispatcher, cancels and stops from other threads
  ccd_mca_tests       # catalog queries from many threads against updates
  ccd_sw_update_tests # package download threads, their stop from another thread
  stat_mgr_tests      # the statistics reporter, counts from other threads
  sync_feature_tests  # the folder sync engine's threads and pools behind the registry, catalog refreshes
  sync_config_manager_tests  # the folder sync engine's workers, their stops, kills and restarts
  ccd_user_services_tests  # the notification client's callbacks, credential fetches beside sign-outs
  zqe_pc_tests        # the PC stand-in's tunnel workers and sender, its notification client
  zqe_pc_daemon_tests # the PC stand-in beside a real daemon's tunnels, relays and catalog sync
  zqe_device_tests    # two zqe_device programs and the cloud program: their daemons' threads end to end
  zqe_device_faults_tests  # the device program against failing peers
  platform_dispatch_tests    # the queue pool, timers, operation queues
  platform_foundation_tests  # notifications posted from workers
  platform_net_tests         # the network thread, cancels from other threads
  platform_coredata_tests    # background contexts
  platform_cast_tests        # the scanner's thread, session workers, commands from other threads
  zqe_run_support_tests      # the main job's readers of its children's output, the HTTP test server
  app_base_tests             # log lines appended from many threads
  app_cloud_tests            # the bridge's event pump on a dispatch worker, the local-service client beside the
                             # scripted servers' threads, the manager's refreshes and readers on several threads, its
                             # event handlers on the pump thread, the probe's reset from a server thread, the document
                             # store's background commits, the web clients' requests beside session changes
  zqe_app_cloud_tests        # the whole daemon in process under the app's bridge
  app_cloud_flow_tests       # the app's flows against the daemon in process
  app_photos_tests           # records filled from several threads, the image cache and resize operations on queues,
                             # downloads beside the manager with pauses and cancels from other threads, the cloud
                             # library's refresh thread beside queries, the device library on the main queue, the
                             # uploader's scan and worker beside notifications
  app_output_tests           # the slideshow clock's main-queue timers beside reports from other threads, the play-to manager's queue and the kit's threads
  app_screens_tests          # the viewer's page loads and the download-queue screen's thumbnails on queues beside the main thread
  app_shell_tests            # the delegate's status written on workers and read by screens, the update check on a background queue
  app_account_tests          # the account screens' requests answered on queues beside the main thread
)

# One target for the test binaries of ZQE_THREAD_TESTS (what the `tsan` build preset
# builds), made once every module has declared its targets.
function(zqe_add_thread_tests_target)
  get_property(targets GLOBAL PROPERTY ZQE_THREAD_TEST_TARGETS)
  if(targets)
    add_custom_target(zqe_thread_tests DEPENDS ${targets})
  endif()
endfunction()
cmake_language(DEFER CALL zqe_add_thread_tests_target)

# Under ThreadSanitizer: the run-time options of every test (suppressions of third-party
# noise only, each one explained in the file).
set(ZQE_TSAN_OPTIONS "halt_on_error=1 second_deadlock_stack=1 suppressions=${CMAKE_CURRENT_LIST_DIR}/tsan.supp")
# Under AddressSanitizer: the run-time options of every test and the programs it starts.
# A freed block waits 16 MB of later frees (not 256) before it is used again, and a
# report's allocation and free stacks keep 16 frames (not 30): the tests' processes then
# touch far fewer fresh pages, which cost a quarter of the suite's processor time in
# the kernel's page faults, and a use after free is still caught as it happens.
set(ZQE_ASAN_OPTIONS "quarantine_size_mb=16:malloc_context_size=16")
# The browser engine's test programs and the app's program (which runs the engine) run
# without two of AddressSanitizer's checks, every other stays on: Qt WebEngine's own
# library frees some of its objects with a size other than the one they were made with,
# and keeps blocks of a library it unloads before the leak check (Mesa's software
# driver), whose report then names no module to tell it from one of ours. The app's
# own leaks are checked by its flow tests, in process.
set(ZQE_WEB_ENGINE_ASAN_OPTIONS "new_delete_type_mismatch=0:detect_leaks=0")

# The test files of one binary are compiled a few at a time as one translation unit: most
# of a test file's compile is parsing the same headers (GoogleTest, the generated protocol
# headers, the fakes), which a batch then parses once. Names a test file keeps to itself
# therefore stay unique within its binary (its own namespace, or a name of its own).
option(ZQE_UNITY_TESTS "Compile each test binary's files in batches (unity build)" ON)
set(ZQE_UNITY_TESTS_BATCH 8 CACHE STRING "Test files per unity batch")

# zqe_add_test(<name> SOURCES <files...> [LIBS <targets...>] [INCLUDES <dirs...>]
#              [ASAN_OPTIONS <options>])
# One GoogleTest binary per module, registered with CTest suite by suite. INCLUDES are
# private include folders of the test (a module's src/ for its internal headers), given
# here because the target does not exist when tests are switched off. ASAN_OPTIONS are
# added to ZQE_ASAN_OPTIONS for this binary's suites. In a ThreadSanitizer
# build only the binaries of ZQE_THREAD_TESTS are made.
function(zqe_add_test name)
  if(NOT ZQE_BUILD_TESTS)
    return()
  endif()
  set(threads_test OFF)
  if(name IN_LIST ZQE_THREAD_TESTS)
    set(threads_test ON)
  endif()
  if(ZQE_TSAN AND NOT threads_test)
    return()
  endif()
  cmake_parse_arguments(ARG "" "ASAN_OPTIONS" "SOURCES;LIBS;INCLUDES" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  if(ZQE_UNITY_TESTS)
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${ZQE_UNITY_TESTS_BATCH})
    # A fixture in a test file's anonymous namespace is what that warning is about in a
    # header; in an included test file it is only that file's own type.
    target_compile_options(${name} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
  else()
    set_target_properties(${name} PROPERTIES UNITY_BUILD OFF)
  endif()
  target_include_directories(${name} PRIVATE ${ARG_INCLUDES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gmock GTest::gtest GTest::gtest_main Threads::Threads)
  set(labels "")
  if(threads_test)
    set(labels threads)
    set_property(GLOBAL APPEND PROPERTY ZQE_THREAD_TEST_TARGETS ${name})
  endif()
  set(environment "")
  if(ZQE_TSAN)
    set(environment "TSAN_OPTIONS=${ZQE_TSAN_OPTIONS}")
  elseif(ZQE_SANITIZE)
    set(environment "ASAN_OPTIONS=${ZQE_ASAN_OPTIONS}")
    if(ARG_ASAN_OPTIONS)
      string(APPEND environment ":${ARG_ASAN_OPTIONS}")
    endif()
  endif()
  # One CTest test per GoogleTest suite (cmake/zqe_gtest_suites.cmake), found once the
  # binary is linked; a suite's tests run in one process, so they leave nothing behind
  # that a later test of it would see (threads, files, process-wide settings).
  set(base ${CMAKE_CURRENT_BINARY_DIR}/${name})
  # The settings are written only when they change, and the binary is linked again
  # then, so its list of suites is made again with them.
  string(CONCAT props
    "set(ZQE_SUITE_EXECUTOR [==[${CMAKE_CROSSCOMPILING_EMULATOR}]==])\n"
    "set(ZQE_SUITE_WORKING_DIR [==[${CMAKE_CURRENT_BINARY_DIR}]==])\n"
    "set(ZQE_SUITE_LABELS [==[${labels}]==])\n"
    "set(ZQE_SUITE_ENVIRONMENT [==[${environment}]==])\n"
    "set(ZQE_SUITE_TEST_TIMEOUT 300)\n")
  file(CONFIGURE OUTPUT ${base}_suite_props.cmake CONTENT "${props}" @ONLY)
  set_property(TARGET ${name} APPEND PROPERTY LINK_DEPENDS ${base}_suite_props.cmake)
  add_custom_command(TARGET ${name} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -D TEST_EXECUTABLE=$<TARGET_FILE:${name}> -D CTEST_FILE=${base}_suites.cmake
            -D PROPS_FILE=${base}_suite_props.cmake -P ${ZQE_CMAKE_DIR}/zqe_gtest_suites.cmake
    BYPRODUCTS ${base}_suites.cmake
    VERBATIM)
  file(WRITE ${base}_suites_include.cmake
    "if(EXISTS [==[${base}_suites.cmake]==])\n"
    "  include([==[${base}_suites.cmake]==])\n"
    "else()\n"
    "  add_test(${name}_NOT_BUILT ${name}_NOT_BUILT)\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${base}_suites_include.cmake)
endfunction()

# zqe_add_probe_test(<name> PROBE <program> PROBE_SOURCES <files...> [PROBE_LIBS <targets...>]
#                    [PROBE_DEFINITIONS <definitions...>] DEFINE <macro> SOURCES <files...>
#                    [LIBS <targets...>] [ASAN_OPTIONS <options>])
# A test binary (zqe_add_test) that runs a program of its own, such as a window program
# under a real X server: the program is built with the test, which knows its path as the
# string macro <macro>.
function(zqe_add_probe_test name)
  if(NOT ZQE_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "PROBE;DEFINE;ASAN_OPTIONS" "PROBE_SOURCES;PROBE_LIBS;PROBE_DEFINITIONS;SOURCES;LIBS" ${ARGN})
  add_executable(${ARG_PROBE} ${ARG_PROBE_SOURCES})
  target_link_libraries(${ARG_PROBE} PRIVATE ${ARG_PROBE_LIBS})
  if(ARG_PROBE_DEFINITIONS)
    target_compile_definitions(${ARG_PROBE} PRIVATE ${ARG_PROBE_DEFINITIONS})
  endif()
  zqe_add_test(${name} SOURCES ${ARG_SOURCES} LIBS ${ARG_LIBS} ASAN_OPTIONS "${ARG_ASAN_OPTIONS}")
  if(TARGET ${name})
    target_compile_definitions(${name} PRIVATE ${ARG_DEFINE}="$<TARGET_FILE:${ARG_PROBE}>")
    add_dependencies(${name} ${ARG_PROBE})
  endif()
endfunction()

# zqe_add_proto_library(<target> PROTOS <files...> [DEPS <proto targets...>])
# Compiles proto2 schemas with protoc into one static library. Every schema folder is
# an import root, so a schema imports another by its file name.
find_package(Protobuf REQUIRED)
function(zqe_add_proto_library target)
  cmake_parse_arguments(ARG "" "" "PROTOS;DEPS" ${ARGN})
  set(out ${CMAKE_BINARY_DIR}/gen/proto)
  file(MAKE_DIRECTORY ${out})
  set(import_args
      -I ${CMAKE_SOURCE_DIR}/zqe_core/vplex/proto
      -I ${CMAKE_SOURCE_DIR}/zqe_core/daemons/ccd/types
      -I ${CMAKE_CURRENT_SOURCE_DIR})
  set(srcs)
  set(hdrs)
  foreach(proto ${ARG_PROTOS})
    get_filename_component(abs ${proto} ABSOLUTE)
    get_filename_component(base ${proto} NAME_WE)
    list(APPEND srcs ${out}/${base}.pb.cc)
    list(APPEND hdrs ${out}/${base}.pb.h)
    add_custom_command(
      OUTPUT ${out}/${base}.pb.cc ${out}/${base}.pb.h
      COMMAND protobuf::protoc --cpp_out=${out} ${import_args} ${abs}
      DEPENDS ${abs} protobuf::protoc
      COMMENT "protoc ${proto}"
      VERBATIM)
  endforeach()
  add_library(${target} STATIC ${srcs} ${hdrs})
  # Every generated file defines the same file-level tables under one name.
  set_target_properties(${target} PROPERTIES UNITY_BUILD OFF)
  target_include_directories(${target} PUBLIC ${out})
  target_link_libraries(${target} PUBLIC protobuf::libprotobuf ${ARG_DEPS})
  # The generated code keeps its run-time checks (UTF-8 of string fields is reported,
  # the message still accepted) in every build type.
  # It is not ours to mend: its warnings never fail the build.
  target_compile_options(${target} PRIVATE -UNDEBUG -Wno-unused-parameter -Wno-error)
endfunction()

# zqe_add_bench(<name> SOURCES <files...> [LIBS <targets...>])
function(zqe_add_bench name)
  if(NOT ZQE_BUILD_BENCH)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  find_package(benchmark REQUIRED)
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} benchmark::benchmark Threads::Threads)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/bench/common)  # bench_stats.h
endfunction()

# zqe_add_fuzzer(<name> SOURCES <files...> [LIBS <targets...>] CORPUS <dir>)
# With ZQE_FUZZ (clang) the target is a libFuzzer binary; tools/fuzz runs it on its seed
# corpus, which it finds in build/<preset>/fuzz_corpora/<name> (so target and folder names
# need not match). Otherwise it is linked with a small driver that runs every file of the
# seed corpus once, registered as a test (failing on a missing corpus folder), so the
# target keeps building and its seeds stay clean under the sanitizers. Every target is
# linked with fuzz/quiet_logs.cc, which silences the log, the trace and protobuf.
function(zqe_add_fuzzer name)
  cmake_parse_arguments(ARG "" "CORPUS" "SOURCES;LIBS" ${ARGN})
  if(ZQE_TSAN)
    return()  # the seeds run in the main pass
  endif()
  if(NOT ARG_CORPUS)
    message(FATAL_ERROR "zqe_add_fuzzer(${name}): CORPUS is required")
  endif()
  set(corpus ${CMAKE_CURRENT_SOURCE_DIR}/${ARG_CORPUS})
  if(ZQE_FUZZ)
    zqe_fuzz_object_library(zqe_fuzz_quiet_logs quiet_logs.cc log protobuf::libprotobuf)
    add_executable(${name} ${ARG_SOURCES})
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_libraries(${name} PRIVATE zqe_fuzz_quiet_logs ${ARG_LIBS} log protobuf::libprotobuf)
    file(WRITE ${CMAKE_BINARY_DIR}/fuzz_corpora/${name} "${corpus}\n")
  elseif(ZQE_BUILD_TESTS)
    zqe_fuzz_object_library(zqe_fuzz_quiet_logs quiet_logs.cc log protobuf::libprotobuf)
    zqe_fuzz_object_library(zqe_fuzz_seed_driver seed_driver.cc)
    add_executable(${name} ${ARG_SOURCES})
    target_link_libraries(${name} PRIVATE zqe_fuzz_quiet_logs zqe_fuzz_seed_driver ${ARG_LIBS} log protobuf::libprotobuf)
    add_test(NAME ${name}.seeds COMMAND ${name} ${corpus})
  endif()
endfunction()

# zqe_fuzz_object_library(<target> <file of fuzz/> [<usage targets...>])
# The parts every fuzz target shares, compiled once for all of them. An object library,
# not a static one: a target linking it directly gets every object file, so nothing is
# dropped for being unreferenced (the driver's main, the silencing static initialisers).
function(zqe_fuzz_object_library target file)
  if(TARGET ${target})
    return()
  endif()
  add_library(${target} OBJECT ${CMAKE_SOURCE_DIR}/fuzz/${file})
  if(ARGN)
    target_link_libraries(${target} PRIVATE ${ARGN})
  endif()
endfunction()
