# Precompiled headers. Most of a build's time went into parsing the same
# headers again for every source: nlohmann/json and the C++23 standard
# library in the core (a core source that includes json.hpp reads some 140,000
# lines), GoogleTest and GoogleMock in every test on top. Each of these is now
# parsed once per target, and the test programs and benchmarks share one
# precompiled header each (REUSE_FROM), so a new source or test file picks
# them up by itself.
#
# A precompiled header is included ahead of every source of its target, so a
# source that forgets an include of its own still compiles with it; and GCC
# 12 reports some of its false -Warray-bounds findings inside the standard
# library (std::string's operator+ at -O2) when the library comes from a
# precompiled header, where it keeps quiet otherwise. So the default build,
# the optimised one with warnings as errors, does without; scripts/test.sh
# turns them on for the sanitizer, thread-sanitizer and fuzz builds.
option(TOLVEK_PCH "Precompile the headers that most sources include" OFF)

set(TOLVEK_PCH_CORE_HEADERS
  <algorithm> <array> <atomic> <charconv> <chrono> <condition_variable> <cstddef> <cstdint>
  <cstring> <expected> <filesystem> <functional> <limits> <map> <memory> <mutex> <optional>
  <span> <string> <string_view> <system_error> <thread> <utility> <variant> <vector>
  <nlohmann/json.hpp>)
set(TOLVEK_PCH_TEST_HEADERS ${TOLVEK_PCH_CORE_HEADERS} <fstream> <set> <sstream>
  <gtest/gtest.h> <gmock/gmock.h>)

# tolvek_precompile(<target> <header>...): the target's own precompiled header.
function(tolvek_precompile target)
  if(TOLVEK_PCH)
    target_precompile_headers(${target} PRIVATE ${ARGN})
  endif()
endfunction()

# tolvek_precompile_reuse(<target> <from>): use <from>'s precompiled header,
# when it has one. The two targets must compile with the same flags; they may
# differ in definitions the precompiled headers do not use.
function(tolvek_precompile_reuse target from)
  get_target_property(own ${from} PRECOMPILE_HEADERS)
  get_target_property(reused ${from} PRECOMPILE_HEADERS_REUSE_FROM)
  if(TOLVEK_PCH AND (own OR reused))
    target_precompile_headers(${target} REUSE_FROM ${from})
  endif()
endfunction()

# The test programs and their helpers only drive the code under test. With
# TOLVEK_QUICK_TESTS they compile unoptimised and with precompiled headers
# (at -O0 GCC has none of the false findings above), in half the time, while
# the core, the app, the tools and the benchmarks keep the build's own flags:
# the tests still run the optimised code that ships. scripts/test.sh turns it
# on for its release build.
option(TOLVEK_QUICK_TESTS "Compile the test programs unoptimised, with precompiled headers" OFF)

# tolvek_test_folder(): at the top of a folder of test programs.
macro(tolvek_test_folder)
  if(TOLVEK_QUICK_TESTS)
    add_compile_options(-O0)
    if(TOLVEK_HARDENING)
      # _FORTIFY_SOURCE needs optimisation; the code under test keeps it.
      add_compile_options(-U_FORTIFY_SOURCE)
    endif()
    set(TOLVEK_PCH ON)
  endif()
endmacro()

# Batches of sources. Most of a library source's time goes into parsing the
# headers it shares with the others and compiling the same inline library code
# again, so TOLVEK_UNITY compiles the libraries' sources (and those of the one
# test program made of many) eight to a file. scripts/test.sh turns it on for
# its release and address-sanitizer builds, which then take about a third
# less CPU time; its thread-sanitizer and fuzz builds, the package build and
# scripts/run.sh compile each source on its own, so a source that forgets an
# include still fails there. Names private to a source live in its anonymous
# namespace, and two sources of one target must not spell two of them alike.
option(TOLVEK_UNITY "Compile the libraries' sources in batches" OFF)

# tolvek_unity(<target> [<source>...]): batches for the target, leaving out
# the sources named (generated ones, which change on their own). Called in
# the folder that defines the target.
function(tolvek_unity target)
  if(TOLVEK_UNITY)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
    if(ARGN)
      set_source_files_properties(${ARGN} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
  endif()
endfunction()
