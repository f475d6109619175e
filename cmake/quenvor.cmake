# Heavy third-party headers, precompiled once per target that uses them when it compiles file by
# file. With unity builds a batch parses them once anyway: there a precompiled header costs more
# to make (20 s and more a target) than all its batches save, so none is made.
set(QUENVOR_TEST_PCH <gtest/gtest.h> <string> <vector> <map> <optional>)
set(QUENVOR_ASIO_PCH <boost/asio/awaitable.hpp> <boost/asio/co_spawn.hpp> <boost/asio/io_context.hpp>
    <boost/asio/post.hpp> <boost/asio/use_awaitable.hpp> <boost/asio/any_io_executor.hpp>)

# Unity builds: each target compiles its sources in batches, so that the heavy headers are parsed
# and their inline code generated once per batch instead of once per file. A source that cannot
# share a batch is marked SKIP_UNITY_BUILD_INCLUSION next to its target.
option(QUENVOR_UNITY_BUILD "Compile each target's sources in batches" ON)
set(QUENVOR_UNITY_BATCH_SIZE 8 CACHE STRING "Sources per unity batch")

# Header-only helpers every test program may include.
set(QUENVOR_TEST_SUPPORT_DIR ${PROJECT_SOURCE_DIR}/quenvor_base/tests/support)

# quenvor_target(KIND NAME [SOURCES files...] [SOURCE_DIRS dirs...] [DEPS targets...]
#                [PRIVATE_DEPS targets...] [INCLUDE dir] [PRIVATE_INCLUDES dirs...] [PCH headers...]
#                [DEFINES definitions...] [RUNS programs...])
# Every target of the project is made here, so that all share one set of rules (the warnings
# and sanitizer flags are set for the whole tree in the top CMakeLists.txt).
#   LIBRARY     a static library of SOURCES; INCLUDE (default include/) is its public header
#               folder; without SOURCES it is an interface library of headers and DEPS.
#   TEST        a GoogleTest program of SOURCES linked with DEPS, registered with CTest; it
#               sees the shared test helpers and knows the source and build folders. Made
#               only when tests are built and it has sources.
#   EXECUTABLE  a program, tool or benchmark of SOURCES linked (privately) with DEPS.
# SOURCE_DIRS adds the .cpp files of those folders (not their subfolders; relative to the
# current source folder). DEFINES are private compile definitions; RUNS names programs of the
# tree that the target starts, so they are built before it.
function(quenvor_target kind name)
  cmake_parse_arguments(ARG "" "INCLUDE" "SOURCES;SOURCE_DIRS;DEPS;PRIVATE_DEPS;PRIVATE_INCLUDES;PCH;DEFINES;RUNS"
                        ${ARGN})
  if(NOT ARG_INCLUDE)
    set(ARG_INCLUDE ${CMAKE_CURRENT_SOURCE_DIR}/include)
  endif()
  foreach(d ${ARG_SOURCE_DIRS})
    file(GLOB s CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${d}/*.cpp)
    list(APPEND ARG_SOURCES ${s})
  endforeach()
  if(kind STREQUAL "LIBRARY")
    if(NOT ARG_SOURCES)
      add_library(${name} INTERFACE)
      target_include_directories(${name} INTERFACE ${ARG_INCLUDE})
      target_link_libraries(${name} INTERFACE ${ARG_DEPS})
      return()
    endif()
    add_library(${name} STATIC ${ARG_SOURCES})
    target_include_directories(${name} PUBLIC ${ARG_INCLUDE})
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  elseif(kind STREQUAL "TEST")
    if(NOT QUENVOR_BUILD_TESTS OR NOT ARG_SOURCES)
      return()
    endif()
    add_executable(${name} ${ARG_SOURCES})
    target_include_directories(${name} PRIVATE ${QUENVOR_TEST_SUPPORT_DIR})
    target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gtest_main)
    target_compile_definitions(${name} PRIVATE
      QUENVOR_SOURCE_DIR="${PROJECT_SOURCE_DIR}" QUENVOR_BINARY_DIR="${PROJECT_BINARY_DIR}")
    # Test programs exercise the libraries' optimised code; their own code (fixtures, gtest's
    # macros) gains little from -O3 and costs much compile time. The last -O wins. At -O1 g++ 12
    # takes Asio's coroutine frame allocator for a mismatched new/delete pair (a known false
    # positive of its coroutine lowering), so that warning is off there.
    target_compile_options(${name} PRIVATE "$<$<CONFIG:Release>:-O1;-Wno-mismatched-new-delete>")
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
                         PROPERTIES ENVIRONMENT "QUENVOR_BINARY_DIR=${PROJECT_BINARY_DIR}")
  elseif(kind STREQUAL "EXECUTABLE")
    add_executable(${name} ${ARG_SOURCES})
    target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  else()
    message(FATAL_ERROR "quenvor_target: unknown kind ${kind} for ${name}")
  endif()
  if(QUENVOR_UNITY_BUILD)
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${QUENVOR_UNITY_BATCH_SIZE})
    # Batched sources count as included files, for which g++ warns about every class (coroutine
    # frames too) holding a type of an unnamed namespace; that is only a risk in real headers.
    target_compile_options(${name} PRIVATE -Wno-subobject-linkage)
  endif()
  if(ARG_PRIVATE_DEPS)
    target_link_libraries(${name} PRIVATE ${ARG_PRIVATE_DEPS})
  endif()
  if(ARG_PRIVATE_INCLUDES)
    target_include_directories(${name} PRIVATE ${ARG_PRIVATE_INCLUDES})
  endif()
  if(ARG_PCH AND NOT QUENVOR_UNITY_BUILD)
    target_precompile_headers(${name} PRIVATE ${ARG_PCH})
  endif()
  if(ARG_DEFINES)
    target_compile_definitions(${name} PRIVATE ${ARG_DEFINES})
  endif()
  if(ARG_RUNS)
    add_dependencies(${name} ${ARG_RUNS})
  endif()
endfunction()

# quenvor_library(NAME [SUBDIR dir] [EXCLUDE dirs...] [DEPS targets...] [PRIVATE_DEPS targets...]
#                 [PCH headers...] [TEST_DEPS targets...] [TEST_PCH headers...])
# A library of every .cpp under NAME/src (recursively), headers under NAME/include, and one
# GoogleTest program NAME_tests of every .cpp under NAME/tests. SUBDIR makes a library of one
# folder of src/ (and its tests of the same folder of tests/); EXCLUDE leaves folders of src/ and
# tests/ out (those that are libraries of their own).
function(quenvor_library name)
  cmake_parse_arguments(ARG "" "SUBDIR" "EXCLUDE;DEPS;PRIVATE_DEPS;PCH;TEST_DEPS;TEST_PCH" ${ARGN})
  set(src_dir ${CMAKE_CURRENT_SOURCE_DIR}/src)
  set(test_dir ${CMAKE_CURRENT_SOURCE_DIR}/tests)
  if(ARG_SUBDIR)
    string(APPEND src_dir /${ARG_SUBDIR})
    string(APPEND test_dir /${ARG_SUBDIR})
  endif()
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${src_dir}/*.cpp)
  file(GLOB_RECURSE tsrcs CONFIGURE_DEPENDS ${test_dir}/*.cpp)
  foreach(d ${ARG_EXCLUDE})
    list(FILTER srcs EXCLUDE REGEX "^${src_dir}/${d}/")
    list(FILTER tsrcs EXCLUDE REGEX "^${test_dir}/${d}/")
  endforeach()
  quenvor_target(LIBRARY ${name} SOURCES ${srcs} DEPS ${ARG_DEPS} PRIVATE_DEPS ${ARG_PRIVATE_DEPS}
                 PRIVATE_INCLUDES ${CMAKE_CURRENT_SOURCE_DIR}/src PCH ${ARG_PCH})
  quenvor_target(TEST ${name}_tests SOURCES ${tsrcs} DEPS ${name} ${ARG_TEST_DEPS}
                 PRIVATE_INCLUDES ${CMAKE_CURRENT_SOURCE_DIR}/tests ${CMAKE_CURRENT_SOURCE_DIR}/src
                 PCH ${QUENVOR_TEST_PCH} ${ARG_TEST_PCH})
endfunction()

# quenvor_component(NAME DIRS dirs... [DEPS targets...] [PCH headers...] [TEST_DIR dirs...]
#                   [TEST_DEPS targets...] [TEST_DEFINES definitions...] [TEST_RUNS programs...])
# A library of the .cpp files under the given folders of src/ (headers in include/), and a
# GoogleTest program NAME_tests of tests/<dir>/*.cpp for each TEST_DIR, for programs made of
# several libraries. TEST_DEFINES and TEST_RUNS are the test program's DEFINES and RUNS.
function(quenvor_component name)
  cmake_parse_arguments(ARG "" "" "DIRS;DEPS;TEST_DIR;TEST_DEPS;TEST_DEFINES;TEST_RUNS;PCH" ${ARGN})
  set(srcs "")
  foreach(d ${ARG_DIRS})
    file(GLOB_RECURSE s CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/${d}/*.cpp)
    list(APPEND srcs ${s})
  endforeach()
  if(NOT srcs)
    # Nothing compiled yet: headers and dependencies only.
    quenvor_target(LIBRARY ${name} DEPS ${ARG_DEPS})
    return()
  endif()
  quenvor_target(LIBRARY ${name} SOURCES ${srcs} DEPS ${ARG_DEPS} PRIVATE_DEPS fmt::fmt PCH ${ARG_PCH})
  set(test_dirs "")
  foreach(d ${ARG_TEST_DIR})
    list(APPEND test_dirs tests/${d})
  endforeach()
  quenvor_target(TEST ${name}_tests SOURCE_DIRS ${test_dirs} DEPS ${name} ${ARG_TEST_DEPS}
                 PRIVATE_INCLUDES ${CMAKE_CURRENT_SOURCE_DIR}/tests PCH ${QUENVOR_TEST_PCH} ${ARG_PCH}
                 DEFINES ${ARG_TEST_DEFINES} RUNS ${ARG_TEST_RUNS})
endfunction()
