# Which front end the desktop program embeds, decided when the project is
# configured (and on its own with
#   cmake -DTOLVEK_UI_SOURCE_DIR=... -DTOLVEK_FIXTURE_DIST=... [-DTOLVEK_RELEASE=ON] -P cmake/FrontEnd.cmake
# which is how the tests try it).
#
# In this order:
# 1. TOLVEK_UI_DIST, when set: that folder, which must hold index.html; the
#    stand-in page (TOLVEK_FIXTURE_DIST, or its source TOLVEK_FIXTURE_SOURCE)
#    only outside a release or package build, and with a warning.
# 2. The front end's build output (ui/dist) when it holds index.html.
# 3. Otherwise, when Node.js and npm are on the PATH and TOLVEK_UI_BUILD is
#    on: the front end is built now (npm ci from the lock file, then the
#    production build: TOLVEK_UI_BUILD_COMMAND, scripts/ui.sh build), and its
#    output is taken.
# 4. Otherwise the stand-in page (app/fixture/dist), which only tests and
#    development builds may embed: a release or package build (TOLVEK_RELEASE,
#    or the Release build type) stops here with the way to build the real
#    one, and any other build warns that it shows the stand-in.
#
# The folder chosen is set in the variable named by the caller; whether it is
# the stand-in is set in "<variable>_IS_FIXTURE".

function(tolvek_choose_front_end out)
  set(release OFF)
  if(TOLVEK_RELEASE OR CMAKE_BUILD_TYPE STREQUAL "Release")
    set(release ON)
  endif()

  if(TOLVEK_UI_DIST)
    file(REAL_PATH "${TOLVEK_UI_DIST}" named)
    set(stand_in OFF)
    foreach(fixture IN ITEMS "${TOLVEK_FIXTURE_DIST}" "${TOLVEK_FIXTURE_SOURCE}")
      if(fixture)
        file(REAL_PATH "${fixture}" fixture)
        if(named STREQUAL fixture)
          set(stand_in ON)
        endif()
      endif()
    endforeach()
    if(stand_in AND release)
      message(FATAL_ERROR "TOLVEK_UI_DIST names the stand-in page of the tests (${TOLVEK_UI_DIST}), which a release or "
                          "package build never embeds: build the front end (bash scripts/ui.sh build) and leave "
                          "TOLVEK_UI_DIST empty, or name that build's folder.")
    endif()
    if(NOT EXISTS "${TOLVEK_UI_DIST}/index.html")
      message(FATAL_ERROR "TOLVEK_UI_DIST is ${TOLVEK_UI_DIST}, which holds no index.html: name the front end's "
                          "build output (bash scripts/ui.sh build writes ui/dist).")
    endif()
    if(stand_in)
      message(WARNING "THIS BUILD SHOWS THE STAND-IN PAGE (${TOLVEK_UI_DIST}), NOT THE TOLVEK NODE FRONT END, as "
                      "TOLVEK_UI_DIST asks.")
    endif()
    set(${out} "${TOLVEK_UI_DIST}" PARENT_SCOPE)
    set(${out}_IS_FIXTURE ${stand_in} PARENT_SCOPE)
    return()
  endif()

  set(dist "${TOLVEK_UI_SOURCE_DIR}/dist")
  set(build_failure "")
  string(REPLACE ";" " " build_command "${TOLVEK_UI_BUILD_COMMAND}")
  if(NOT EXISTS "${dist}/index.html" AND TOLVEK_UI_BUILD)
    find_program(TOLVEK_NODE_JS node)
    find_program(TOLVEK_NPM npm)
    if(TOLVEK_NODE_JS AND TOLVEK_NPM)
      message(STATUS "Building the front end (${build_command})")
      execute_process(COMMAND ${TOLVEK_UI_BUILD_COMMAND} RESULT_VARIABLE result)
      if(NOT result EQUAL 0)
        set(build_failure " Building it failed (${build_command}: ${result}).")
      elseif(NOT EXISTS "${dist}/index.html")
        set(build_failure " Building it wrote no ${dist}/index.html.")
      endif()
    else()
      set(build_failure " Node.js and npm are not on the PATH, so it could not be built here.")
    endif()
  endif()
  if(EXISTS "${dist}/index.html")
    set(${out} "${dist}" PARENT_SCOPE)
    set(${out}_IS_FIXTURE OFF PARENT_SCOPE)
    return()
  endif()

  set(how "Build it with: bash scripts/ui.sh build (Node.js 20.19 or newer), or name a built one with -DTOLVEK_UI_DIST=<folder>.")
  if(release)
    message(FATAL_ERROR
      "A release or package build embeds the real front end, but ${dist} holds no index.html.${build_failure} "
      "${how} The stand-in page of the tests is never packed into a build for users.")
  endif()
  message(WARNING
    "THIS BUILD SHOWS THE STAND-IN PAGE (${TOLVEK_FIXTURE_DIST}), NOT THE TOLVEK NODE FRONT END: ${dist} holds no "
    "index.html.${build_failure} ${how}")
  set(${out} "${TOLVEK_FIXTURE_DIST}" PARENT_SCOPE)
  set(${out}_IS_FIXTURE ON PARENT_SCOPE)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  if(NOT DEFINED TOLVEK_UI_BUILD)
    set(TOLVEK_UI_BUILD ON)
  endif()
  tolvek_choose_front_end(chosen)
  message(STATUS "Embedded front end: ${chosen}")
endif()
