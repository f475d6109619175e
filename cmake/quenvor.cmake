# Heavy third-party headers, precompiled once per target that uses them.
set(QUENVOR_TEST_PCH <gtest/gtest.h> <string> <vector> <map> <optional>)
set(QUENVOR_ASIO_PCH <boost/asio/awaitable.hpp> <boost/asio/co_spawn.hpp> <boost/asio/io_context.hpp>
    <boost/asio/post.hpp> <boost/asio/use_awaitable.hpp> <boost/asio/any_io_executor.hpp>)

# Header-only helpers every test program may include.
set(QUENVOR_TEST_SUPPORT_DIR ${PROJECT_SOURCE_DIR}/quenvor_base/tests/support)

# quenvor_library(NAME [DEPS targets...] [PCH headers...])
# A library of every .cpp under NAME/src (recursively), headers under NAME/include, and one
# GoogleTest program of every .cpp under NAME/tests.
function(quenvor_library name)
  cmake_parse_arguments(ARG "" "" "DEPS;PCH;TEST_DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp)
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                                     PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  target_compile_options(${name} PRIVATE -Wall -Wextra)
  if(ARG_PCH)
    target_precompile_headers(${name} PRIVATE ${ARG_PCH})
  endif()
  if(QUENVOR_BUILD_TESTS)
    file(GLOB_RECURSE tsrcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
    if(tsrcs)
      add_executable(${name}_tests ${tsrcs})
      target_include_directories(${name}_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests
                                                      ${CMAKE_CURRENT_SOURCE_DIR}/src
                                                      ${QUENVOR_TEST_SUPPORT_DIR})
      target_link_libraries(${name}_tests PRIVATE ${name} ${ARG_TEST_DEPS} GTest::gtest GTest::gtest_main)
      target_precompile_headers(${name}_tests PRIVATE ${QUENVOR_TEST_PCH})
      target_compile_definitions(${name}_tests PRIVATE
        QUENVOR_SOURCE_DIR="${PROJECT_SOURCE_DIR}" QUENVOR_BINARY_DIR="${PROJECT_BINARY_DIR}")
      gtest_discover_tests(${name}_tests DISCOVERY_TIMEOUT 60
                           PROPERTIES ENVIRONMENT "QUENVOR_BINARY_DIR=${PROJECT_BINARY_DIR}")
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
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
    return()
  endif()
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE fmt::fmt)
  target_compile_options(${name} PRIVATE -Wall -Wextra)
  if(ARG_PCH)
    target_precompile_headers(${name} PRIVATE ${ARG_PCH})
  endif()
  if(QUENVOR_BUILD_TESTS AND ARG_TEST_DIR)
    file(GLOB tsrcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/${ARG_TEST_DIR}/*.cpp)
    if(tsrcs)
      add_executable(${name}_tests ${tsrcs})
      target_include_directories(${name}_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests
                                                      ${QUENVOR_TEST_SUPPORT_DIR})
      target_link_libraries(${name}_tests PRIVATE ${name} ${ARG_TEST_DEPS} GTest::gtest GTest::gtest_main)
      target_compile_options(${name}_tests PRIVATE -Wall -Wextra)
      target_precompile_headers(${name}_tests PRIVATE ${QUENVOR_TEST_PCH} ${ARG_PCH})
      target_compile_definitions(${name}_tests PRIVATE
        QUENVOR_SOURCE_DIR="${PROJECT_SOURCE_DIR}" QUENVOR_BINARY_DIR="${PROJECT_BINARY_DIR}")
      gtest_discover_tests(${name}_tests DISCOVERY_TIMEOUT 60)
    endif()
  endif()
endfunction()
