# Debian's hardening flags for a build for users (TOLVEK_HARDENING, on by
# default in a release or package build): the compile and link flags
# dpkg-buildflags gives with every hardening feature on (stack protector,
# _FORTIFY_SOURCE, format checks, read-only relocations, immediate binding),
# plus position-independent executables. The optimisation level and
# debug information stay the build type's own, so those flags are dropped, as
# is the file prefix map (it names the folder cmake ran in).
#
# The flags are checked like the build's own (cmake/BuildGuards.cmake): a
# floating-point flag that dpkg-buildflags might add from the environment
# (DEB_CXXFLAGS_APPEND=-ffast-math) stops the configure step. Without
# dpkg-buildflags a hardened build cannot be configured.
#
# Test programs that compile unoptimised (TOLVEK_QUICK_TESTS) leave out
# _FORTIFY_SOURCE, which needs optimisation (see cmake/Precompiled.cmake).

set(TOLVEK_HARDENING_DEFAULT OFF)
if(TOLVEK_RELEASE OR CMAKE_BUILD_TYPE STREQUAL "Release")
  set(TOLVEK_HARDENING_DEFAULT ON)
endif()
option(TOLVEK_HARDENING "Build with Debian's hardening flags (dpkg-buildflags)" ${TOLVEK_HARDENING_DEFAULT})

# tolvek_hardening_flags(<var> <dpkg-buildflags variable>): that variable's
# flags without optimisation, debug information and file prefix maps.
function(tolvek_hardening_flags out name)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all
                          ${TOLVEK_DPKG_BUILDFLAGS} --get ${name}
                  OUTPUT_VARIABLE text RESULT_VARIABLE result OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "dpkg-buildflags --get ${name} failed (${result})")
  endif()
  separate_arguments(flags UNIX_COMMAND "${text}")
  list(FILTER flags EXCLUDE REGEX "^-(O.*|g.*|ffile-prefix-map=.*|fdebug-prefix-map=.*|fmacro-prefix-map=.*)$")
  set(${out} ${flags} PARENT_SCOPE)
endfunction()

set(TOLVEK_HARDENING_COMPILE_FLAGS)
set(TOLVEK_HARDENING_LINK_FLAGS)
if(TOLVEK_HARDENING)
  find_program(TOLVEK_DPKG_BUILDFLAGS dpkg-buildflags)
  if(NOT TOLVEK_DPKG_BUILDFLAGS)
    message(FATAL_ERROR "A hardened build (TOLVEK_HARDENING, on in release and package builds) takes its flags from "
                        "dpkg-buildflags, which is missing: install dpkg-dev (bash scripts/install-deps.sh).")
  endif()
  tolvek_hardening_flags(cppflags CPPFLAGS)
  tolvek_hardening_flags(cxxflags CXXFLAGS)
  tolvek_hardening_flags(cflags CFLAGS)
  tolvek_hardening_flags(ldflags LDFLAGS)
  if(NOT cxxflags STREQUAL cflags)
    message(FATAL_ERROR "dpkg-buildflags gives different hardening flags for C (${cflags}) and C++ (${cxxflags})")
  endif()
  set(TOLVEK_HARDENING_COMPILE_FLAGS ${cppflags} ${cxxflags})
  set(TOLVEK_HARDENING_LINK_FLAGS ${ldflags})
  string(JOIN " " hardening_text ${TOLVEK_HARDENING_COMPILE_FLAGS} ${TOLVEK_HARDENING_LINK_FLAGS})
  # Checked with the build's own flags by cmake/BuildGuards.cmake.
  string(APPEND TOLVEK_EXTRA_FLAGS " ${hardening_text}")
  add_compile_options(${TOLVEK_HARDENING_COMPILE_FLAGS})
  add_link_options(${TOLVEK_HARDENING_LINK_FLAGS})
  # Position-independent executables (every library of the project is a
  # static one linked into them).
  add_compile_options(-fPIE)
  add_link_options($<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:-pie>)
  message(STATUS "Hardening flags (dpkg-buildflags): ${hardening_text} -fPIE -pie")
endif()
