# Heavy third-party headers, precompiled once per target that uses them.
set(QUENVOR_TEST_PCH <gtest/gtest.h> <string> <vector> <map> <optional>)
set(QUENVOR_ASIO_PCH <boost/asio/awaitable.hpp> <boost/asio/co_spawn.hpp> <boost/asio/io_context.hpp>
    <boost/asio/post.hpp> <boost/asio/use_awaitable.hpp> <boost/asio/any_io_executor.hpp>)

# Header-only helpers every test program may include.
set(QUENVOR_TEST_SUPPORT_DIR ${PROJECT_SOURCE_DIR}/quenvor_base/tests/support)

# quenvor_target(KIND NAME [SOURCES files...] [DEPS targets...] [PRIVATE_DEPS targets...]
#                [INCLUDE dir] [PRIVATE_INCLUDES dirs...] [PCH headers...])
# Every target of the project is made here, so that all share one set of rules (the warnings
# and sanitizer flags are set for the whole tree in the top CMakeLists.txt).
#   LIBRARY     a static library of SOURCES; INCLUDE (default include/) is its public header
#               folder; without SOURCES it is an interface library of headers and DEPS.
#   TEST        a GoogleTest program of SOURCES linked with DEPS, registered with CTest; it
#               sees the shared test helpers and knows the source and build folders.
#   EXECUTABLE  a program, tool or benchmark of SOURCES linked (privately) with DEPS.
function(quenvor_target kind name)
  cmake_parse_arguments(ARG "" "INCLUDE" "SOURCES;DEPS;PRIVATE_DEPS;PRIVATE_INCLUDES;PCH" ${ARGN})
  if(NOT ARG_INCLUDE)
    set(ARG_INCLUDE ${CMAKE_CURRENT_SOURCE_DIR}/include)
  endif()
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
    add_executable(${name} ${ARG_SOURCES})
    target_include_directories(${name} PRIVATE ${QUENVOR_TEST_SUPPORT_DIR})
    target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gtest_main)
    target_compile_definitions(${name} PRIVATE
      QUENVOR_SOURCE_DIR="${PROJECT_SOURCE_DIR}" QUENVOR_BINARY_DIR="${PROJECT_BINARY_DIR}")
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
                         PROPERTIES ENVIRONMENT "QUENVOR_BINARY_DIR=${PROJECT_BINARY_DIR}")
  elseif(kind STREQUAL "EXECUTABLE")
    add_executable(${name} ${ARG_SOURCES})
    target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  else()
    message(FATAL_ERROR "quenvor_target: unknown kind ${kind} for ${name}")
  endif()
  if(ARG_PRIVATE_DEPS)
    target_link_libraries(${name} PRIVATE ${ARG_PRIVATE_DEPS})
  endif()
  if(ARG_PRIVATE_INCLUDES)
    target_include_directories(${name} PRIVATE ${ARG_PRIVATE_INCLUDES})
  endif()
  if(ARG_PCH)
    target_precompile_headers(${name} PRIVATE ${ARG_PCH})
  endif()
endfunction()

# quenvor_library(NAME [DEPS targets...] [PCH headers...] [TEST_DEPS targets...])
# A library of every .cpp under NAME/src (recursively), headers under NAME/include, and one
# GoogleTest program of every .cpp under NAME/tests.
function(quenvor_library name)
  cmake_parse_arguments(ARG "" "" "DEPS;PCH;TEST_DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp)
  quenvor_target(LIBRARY ${name} SOURCES ${srcs} DEPS ${ARG_DEPS}
                 PRIVATE_INCLUDES ${CMAKE_CURRENT_SOURCE_DIR}/src PCH ${ARG_PCH})
  if(QUENVOR_BUILD_TESTS)
    file(GLOB_RECURSE tsrcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
    if(tsrcs)
      quenvor_target(TEST ${name}_tests SOURCES ${tsrcs} DEPS ${name} ${ARG_TEST_DEPS}
                     PRIVATE_INCLUDES ${CMAKE_CURRENT_SOURCE_DIR}/tests ${CMAKE_CURRENT_SOURCE_DIR}/src
                     PCH ${QUENVOR_TEST_PCH})
    endif()
  endif()
endfunction()

# quenvor_component(NAME DIRS dirs... [DEPS targets...] [TEST_DIR dir] [TEST_DEPS targets...]
#                   [PCH headers...])
# A library of the .cpp files under the given folders of src/ (headers in include/), and a
# GoogleTest program of tests/TEST_DIR/*.cpp, for programs made of several libraries.
function(quenvor_component name)
  cmake_parse_arguments(ARG "" "TEST_DIR" "DIRS;DEPS;TEST_DEPS;PCH" ${ARGN})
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
  if(QUENVOR_BUILD_TESTS AND ARG_TEST_DIR)
    file(GLOB tsrcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/${ARG_TEST_DIR}/*.cpp)
    if(tsrcs)
      quenvor_target(TEST ${name}_tests SOURCES ${tsrcs} DEPS ${name} ${ARG_TEST_DEPS}
                     PRIVATE_INCLUDES ${CMAKE_CURRENT_SOURCE_DIR}/tests
                     PCH ${QUENVOR_TEST_PCH} ${ARG_PCH})
    endif()
  endif()
endfunction()
