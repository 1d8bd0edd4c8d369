# Shared build settings and helpers for every folder.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(fmt REQUIRED)
find_package(nlohmann_json REQUIRED)
find_package(GTest REQUIRED)
include(GoogleTest)

pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(B2 REQUIRED IMPORTED_TARGET libb2)

# QORB_SANITIZE=address,undefined builds every target, tests and the programs they start
# included, with those sanitizers; the first fault found ends the program.
set(QORB_SANITIZE "" CACHE STRING "Sanitizers for every target (for example address,undefined)")
# A sanitizer build compiles at -O1 with line tables only (-g1): the reports keep their files
# and lines, and the build takes about half the time of -O2 with full debug information, which
# is most of what CI's sanitizer pass costs.
if(QORB_SANITIZE)
  add_compile_options(-fsanitize=${QORB_SANITIZE} -fno-sanitize-recover=all -fno-omit-frame-pointer
                      -O1 -g1)
  add_link_options(-fsanitize=${QORB_SANITIZE})
  # g++ warns that ThreadSanitizer cannot see std::atomic_thread_fence, which Asio uses.
  if(QORB_SANITIZE MATCHES "thread")
    add_compile_options(-Wno-tsan)
  endif()
endif()

# Standalone Asio is header-only. Asio picks its handler allocator (aligned_alloc and free, or
# operator new and delete) by whether a standard header came before its own, so two files with
# their includes in another order would build two different versions of the same inline
# functions, and memory taken by one could be given back by the other. Naming the choice here
# makes it the same everywhere.
add_library(qorb_asio INTERFACE)
target_compile_definitions(qorb_asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED
  ASIO_HAS_STD_ALIGNED_ALLOC=1)
target_link_libraries(qorb_asio INTERFACE Threads::Threads)

# Warnings for the project's own code (never for third-party headers).
add_library(qorb_warnings INTERFACE)
target_compile_options(qorb_warnings INTERFACE -Wall -Wextra -Wno-missing-field-initializers)
# Warnings stop the build, except in a sanitizer build: instrumented code makes g++ 12 see faults
# that are not there (uninitialised reads in std::regex, memset bounds out of range), and the
# plain build already holds every file to its warnings.
if(NOT QORB_SANITIZE)
  target_compile_options(qorb_warnings INTERFACE -Werror)
endif()
# g++ 12 takes Asio's coroutine frames, allocated and freed through Asio's own operator pair,
# for a mismatched new/delete once it inlines one coroutine into another: a false positive.
# At -O3 (Release) it also takes std::string's operator+ and short assignments, once inlined, for
# overlapping copies of 2^63 bytes (a false -Wrestrict), and an atomic flag read through a
# pointer checked just before for a write into no room (a false -Wstringop-overflow).
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  target_compile_options(qorb_warnings INTERFACE
    $<$<COMPILE_LANGUAGE:CXX>:-Wno-mismatched-new-delete>
    "$<$<AND:$<COMPILE_LANGUAGE:CXX>,$<CONFIG:Release>>:-Wno-restrict;-Wno-stringop-overflow>")
endif()

# Everything the unit label runs: CI builds this alone for its sanitizer pass.
add_custom_target(qorb_unit_tests)

# OS-specific code lives only in files named *_linux.cpp or *_macos.cpp, never behind #if in
# shared code: qorb_own_os_sources(var) drops from the list in `var` the files of the other OS.
function(qorb_own_os_sources var)
  if(APPLE)
    list(FILTER ${var} EXCLUDE REGEX "_linux\\.cpp$")
  else()
    list(FILTER ${var} EXCLUDE REGEX "_macos\\.cpp$")
  endif()
  set(${var} ${${var}} PARENT_SCOPE)
endfunction()

# qorb_library(name SOURCES ... [PUBLIC_LIBS ...] [PRIVATE_LIBS ...])
# A static library whose include root is the repository root, so headers are
# included as "transport/codec.hpp". Of SOURCES, only this OS's *_linux/*_macos files are built.
function(qorb_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;PUBLIC_LIBS;PRIVATE_LIBS" ${ARGN})
  qorb_own_os_sources(ARG_SOURCES)
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_PUBLIC_LIBS} PRIVATE qorb_warnings ${ARG_PRIVATE_LIBS})
endfunction()

# qorb_test(name LABEL unit|system|gui|slow SOURCES ... LIBS ... [TIMEOUT s])
# A GoogleTest executable whose cases are registered with ctest under the label.
function(qorb_test name)
  cmake_parse_arguments(ARG "" "LABEL;TIMEOUT" "SOURCES;LIBS" ${ARGN})
  if(NOT ARG_LABEL)
    set(ARG_LABEL unit)
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main qorb_warnings)
  target_compile_definitions(${name} PRIVATE
    QORB_BUILD_DIR="${CMAKE_BINARY_DIR}" QORB_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  gtest_discover_tests(${name}
    PROPERTIES LABELS ${ARG_LABEL} TIMEOUT ${ARG_TIMEOUT}
    DISCOVERY_TIMEOUT 60)
  if(ARG_LABEL STREQUAL "unit")
    add_dependencies(qorb_unit_tests ${name})
  endif()
endfunction()
