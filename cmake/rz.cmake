# Project-wide helpers for targets.

# Own code: warnings on, as errors when RZ_WERROR is on (scripts/test).
function(rz_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
  if(RZ_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# rz_library(<name> SOURCES ... [PUBLIC_LIBS ...] [PRIVATE_LIBS ...])
# A static library with a public include/ and a private src/ beside the
# calling CMakeLists.txt.
function(rz_library name)
  cmake_parse_arguments(A "" "" "SOURCES;PUBLIC_LIBS;PRIVATE_LIBS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_include_directories(${name}
    PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
    PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${A_PUBLIC_LIBS} PRIVATE ${A_PRIVATE_LIBS})
  set_target_properties(${name} PROPERTIES POSITION_INDEPENDENT_CODE ON)
  rz_warnings(${name})
endfunction()

# rz_gtest(<name> SOURCES ... LIBS ... [ENV k=v ...] [TIMEOUT s])
# One test binary = one CTest entry, so a suite-wide fixture (a PostgreSQL
# server, an engine process) starts once per binary, not once per test. Every
# test binary links the shared test support (tests/support) and GoogleTest;
# the time-out is 300 s unless given.
function(rz_gtest name)
  if(NOT RZ_TESTS)
    return()
  endif()
  cmake_parse_arguments(A "" "TIMEOUT" "SOURCES;LIBS;ENV" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_LIBS} test_support GTest::gtest GTest::gmock GTest::gtest_main)
  rz_warnings(${name})
  add_test(NAME ${name} COMMAND ${name})
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${A_TIMEOUT})
  if(A_ENV)
    set_tests_properties(${name} PROPERTIES ENVIRONMENT "${A_ENV}")
  endif()
endfunction()

# rz_glob_gtests(<prefix> <dir> LIBS ... [ENV ...] [DEPENDS ...])
# Every <dir>/**/*_test.cpp becomes its own test binary <prefix>_<stem>, with
# <dir> on its include path, ENV in its environment, and built after the
# DEPENDS targets (the programs it starts).
function(rz_glob_gtests prefix dir)
  if(NOT RZ_TESTS)
    return()
  endif()
  cmake_parse_arguments(A "" "" "LIBS;ENV;DEPENDS" ${ARGN})
  file(GLOB_RECURSE tests CONFIGURE_DEPENDS "${dir}/*_test.cpp")
  foreach(src ${tests})
    get_filename_component(stem ${src} NAME_WE)
    set(name ${prefix}_${stem})
    rz_gtest(${name} SOURCES ${src} LIBS ${A_LIBS} ENV ${A_ENV})
    target_include_directories(${name} PRIVATE ${dir})
    if(A_DEPENDS)
      add_dependencies(${name} ${A_DEPENDS})
    endif()
  endforeach()
endfunction()

# rz_check_sources_listed(<dir>)
# Every *.cpp under <dir>/src must be named by a target defined in <dir>'s
# CMakeLists.txt: source lists are explicit, and a file added without its line
# fails the configure instead of silently not being built.
function(rz_check_sources_listed dir)
  set(dir ${CMAKE_SOURCE_DIR}/${dir})
  file(GLOB_RECURSE on_disk CONFIGURE_DEPENDS RELATIVE ${dir} ${dir}/src/*.cpp)
  set(listed)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(t ${targets})
    get_target_property(type ${t} TYPE)
    if(type STREQUAL "INTERFACE_LIBRARY")
      continue()
    endif()
    get_target_property(sources ${t} SOURCES)
    foreach(s ${sources})
      cmake_path(ABSOLUTE_PATH s BASE_DIRECTORY ${dir} NORMALIZE)
      cmake_path(RELATIVE_PATH s BASE_DIRECTORY ${dir})
      list(APPEND listed ${s})
    endforeach()
  endforeach()
  set(missing)
  foreach(f ${on_disk})
    if(NOT f IN_LIST listed)
      list(APPEND missing ${f})
    endif()
  endforeach()
  if(missing)
    list(JOIN missing "\n  " text)
    message(FATAL_ERROR "Sources in ${dir} that no target lists (add each to its "
      "target's source list in that folder's CMakeLists.txt):\n  ${text}")
  endif()
endfunction()

# rz_use_mimalloc(<program>)
# mimalloc replaces malloc and operator new for the whole process, the shared
# libraries it loads included, by coming before the C library in the
# program's own list of libraries; it is linked although nothing names it.
# Sanitizer builds keep the allocator the sanitizer brings.
function(rz_use_mimalloc target)
  if(RZ_SANITIZE)
    return()
  endif()
  find_library(mimalloc_library NAMES mimalloc REQUIRED)
  target_link_libraries(${target} PRIVATE ${mimalloc_library})
  target_link_options(${target} PRIVATE LINKER:--no-as-needed)
endfunction()
