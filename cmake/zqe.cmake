# Shared helpers for module CMakeLists files: one way to declare tests, protobuf
# libraries, benchmarks and fuzz targets.

find_package(Threads REQUIRED)

if(ZQE_BUILD_TESTS)
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()

# zqe_add_test(<name> SOURCES <files...> [LIBS <targets...>] [INCLUDES <dirs...>])
# One GoogleTest binary per module, registered with CTest test by test. INCLUDES are
# private include folders of the test (a module's src/ for its internal headers), given
# here because the target does not exist when tests are switched off.
function(zqe_add_test name)
  if(NOT ZQE_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;INCLUDES" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${ARG_INCLUDES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gmock GTest::gtest GTest::gtest_main Threads::Threads)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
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
  target_include_directories(${target} PUBLIC ${out})
  target_link_libraries(${target} PUBLIC protobuf::libprotobuf ${ARG_DEPS})
  # The generated code keeps its run-time checks (UTF-8 of string fields is reported,
  # the message still accepted) in every build type.
  target_compile_options(${target} PRIVATE -UNDEBUG -Wno-unused-parameter)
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
endfunction()

# zqe_add_fuzzer(<name> SOURCES <files...> [LIBS <targets...>] [CORPUS <dir>])
# With ZQE_FUZZ (clang) the target is a libFuzzer binary. Otherwise it is linked with a
# small driver that runs every file of the seed corpus once, registered as a test, so
# the target keeps building and its seeds stay clean under the sanitizers.
function(zqe_add_fuzzer name)
  cmake_parse_arguments(ARG "" "CORPUS" "SOURCES;LIBS" ${ARGN})
  if(ZQE_FUZZ)
    add_executable(${name} ${ARG_SOURCES})
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_libraries(${name} PRIVATE ${ARG_LIBS})
  elseif(ZQE_BUILD_TESTS)
    add_executable(${name} ${ARG_SOURCES} ${CMAKE_SOURCE_DIR}/fuzz/seed_driver.cc)
    target_link_libraries(${name} PRIVATE ${ARG_LIBS})
    if(ARG_CORPUS)
      add_test(NAME ${name}.seeds COMMAND ${name} ${CMAKE_CURRENT_SOURCE_DIR}/${ARG_CORPUS})
    else()
      add_test(NAME ${name}.seeds COMMAND ${name})
    endif()
  endif()
endfunction()
