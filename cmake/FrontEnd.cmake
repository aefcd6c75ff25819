# Which front end the desktop program embeds, and keeping it as new as its
# sources.
#
# Chosen when the project is configured (and on its own with
#   cmake -DTOLVEK_UI_SOURCE_DIR=... -DTOLVEK_FIXTURE_DIST=... [-DTOLVEK_RELEASE=ON] -P cmake/FrontEnd.cmake
# which is how the tests try it), in this order:
# 1. TOLVEK_UI_DIST, when set: that folder, which must hold index.html; the
#    stand-in page (TOLVEK_FIXTURE_DIST, or its source TOLVEK_FIXTURE_SOURCE)
#    only outside a release or package build, and with a warning. The build
#    takes that folder as it is.
# 2. The front end's build output (ui/dist) when it holds index.html, or
#    when it can be built here: TOLVEK_UI_BUILD is on and Node.js and npm
#    are on the PATH.
# 3. Otherwise the stand-in page (app/fixture/dist), which only tests and
#    development builds may embed: a release or package build (TOLVEK_RELEASE,
#    or the Release build type) stops here with the way to build the real
#    one, and any other build warns that it shows the stand-in.
# The folder chosen is set in the variable named by the caller; whether it is
# the stand-in is set in "<variable>_IS_FIXTURE", and whether the build keeps
# it as new as its sources (case 2, packed by tolvek_pack_front_end) in
# "<variable>_REFRESHED".
#
# The page is packed into the program by a step of the build that runs
# whenever a source of the page or a file of ui/dist changed
# (tolvek_pack_front_end, run as
#   cmake -DTOLVEK_FRONT_END_STEP=pack -DTOLVEK_ASSET_PACK=... -DTOLVEK_ASSET_OUTPUT=... -P cmake/FrontEnd.cmake
# ). ui/dist is out of date when its index.html is missing or not newer than
# every source of the page (tolvek_front_end_sources: ui/src, ui/public,
# index.html, the configuration and the lock file, and the folders
# themselves, whose times change when a file is added or removed). An
# out-of-date page is built again first (TOLVEK_UI_BUILD_COMMAND,
# scripts/ui.sh build, which runs npm ci first when the lock file changed).
# Build trees take turns (a lock beside ui/dist): one builds the page, the
# others find it up to date, and none packs a page while another writes it.
# Without Node.js, or with TOLVEK_UI_BUILD off, a release or package build
# stops, so that none ever embeds a page older than its sources; a
# development build warns and embeds it as it is.

# tolvek_front_end_sources(<var> <ui folder>): what the built page is made
# from, files and folders.
function(tolvek_front_end_sources out ui)
  set(sources)
  foreach(name index.html package.json package-lock.json vite.config.ts tsconfig.json)
    if(EXISTS "${ui}/${name}")
      list(APPEND sources "${ui}/${name}")
    endif()
  endforeach()
  foreach(folder src public)
    if(IS_DIRECTORY "${ui}/${folder}")
      if(CMAKE_SCRIPT_MODE_FILE)
        file(GLOB_RECURSE found LIST_DIRECTORIES true "${ui}/${folder}/*")
      else()
        file(GLOB_RECURSE found LIST_DIRECTORIES true CONFIGURE_DEPENDS "${ui}/${folder}/*")
      endif()
      list(APPEND sources "${ui}/${folder}" ${found})
    endif()
  endforeach()
  list(SORT sources)
  set(${out} ${sources} PARENT_SCOPE)
endfunction()

function(tolvek_front_end_is_release out)
  if(TOLVEK_RELEASE OR CMAKE_BUILD_TYPE STREQUAL "Release")
    set(${out} ON PARENT_SCOPE)
  else()
    set(${out} OFF PARENT_SCOPE)
  endif()
endfunction()

# tolvek_front_end_can_build(<var>): TOLVEK_UI_BUILD is on and Node.js and
# npm are on the PATH; otherwise <var> holds why not.
function(tolvek_front_end_can_build out)
  if(NOT TOLVEK_UI_BUILD)
    set(${out} "TOLVEK_UI_BUILD is off, so it is not built here." PARENT_SCOPE)
    return()
  endif()
  find_program(node_js node NO_CACHE)
  find_program(npm_program npm NO_CACHE)
  if(node_js AND npm_program)
    set(${out} "" PARENT_SCOPE)
  else()
    set(${out} "Node.js and npm are not on the PATH, so it could not be built here." PARENT_SCOPE)
  endif()
endfunction()

set(TOLVEK_FRONT_END_HOW
    "Build it with: bash scripts/ui.sh build, or name a built one with -DTOLVEK_UI_DIST=<folder>.")

function(tolvek_choose_front_end out)
  tolvek_front_end_is_release(release)
  set(${out}_REFRESHED OFF PARENT_SCOPE)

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
  tolvek_front_end_can_build(cannot_build)
  if(EXISTS "${dist}/index.html" OR cannot_build STREQUAL "")
    if(NOT EXISTS "${dist}/index.html")
      message(STATUS "The build builds the front end into ${dist}")
    endif()
    set(${out} "${dist}" PARENT_SCOPE)
    set(${out}_IS_FIXTURE OFF PARENT_SCOPE)
    set(${out}_REFRESHED ON PARENT_SCOPE)
    return()
  endif()

  if(release)
    message(FATAL_ERROR
      "A release or package build embeds the real front end, but ${dist} holds no index.html. ${cannot_build} "
      "${TOLVEK_FRONT_END_HOW} The stand-in page of the tests is never packed into a build for users.")
  endif()
  message(WARNING
    "THIS BUILD SHOWS THE STAND-IN PAGE (${TOLVEK_FIXTURE_DIST}), NOT THE TOLVEK NODE FRONT END: ${dist} holds no "
    "index.html. ${cannot_build} ${TOLVEK_FRONT_END_HOW}")
  set(${out} "${TOLVEK_FIXTURE_DIST}" PARENT_SCOPE)
  set(${out}_IS_FIXTURE ON PARENT_SCOPE)
endfunction()

# tolvek_front_end_stale(<var> <ui folder>): the first source newer than the
# built page (or the page itself when it is missing); empty when up to date.
function(tolvek_front_end_stale out ui)
  set(index "${ui}/dist/index.html")
  if(NOT EXISTS "${index}")
    set(${out} "${index}" PARENT_SCOPE)
    return()
  endif()
  tolvek_front_end_sources(sources "${ui}")
  foreach(source IN LISTS sources)
    # Also true for equal times: a source written in the same instant may
    # not be in the page.
    if("${source}" IS_NEWER_THAN "${index}")
      set(${out} "${source}" PARENT_SCOPE)
      return()
    endif()
  endforeach()
  set(${out} "" PARENT_SCOPE)
endfunction()

# The step of a build that packs ui/dist (see the top of this file). Under
# the lock of ui/dist, so that no build reads the page while another writes
# it: builds the page again when it is out of date, then runs the packer
# TOLVEK_ASSET_PACK (a command, given the folder and TOLVEK_ASSET_OUTPUT).
function(tolvek_pack_front_end)
  set(ui "${TOLVEK_UI_SOURCE_DIR}")
  file(LOCK "${ui}/dist.lock" GUARD FUNCTION TIMEOUT 1800 RESULT_VARIABLE locked)
  if(NOT locked STREQUAL "0")
    message(FATAL_ERROR "Cannot lock ${ui}/dist.lock to read or build the front end: ${locked}")
  endif()
  tolvek_front_end_stale(stale "${ui}")
  if(NOT stale STREQUAL "")
    tolvek_front_end_can_build(cannot_build)
    if(cannot_build STREQUAL "")
      string(REPLACE ";" " " build_command "${TOLVEK_UI_BUILD_COMMAND}")
      if(stale STREQUAL "${ui}/dist/index.html")
        set(why "${stale} is missing")
      else()
        set(why "${stale} is newer than the built page")
      endif()
      message(STATUS "Building the front end (${build_command}): ${why}")
      execute_process(COMMAND ${TOLVEK_UI_BUILD_COMMAND} RESULT_VARIABLE result)
      if(NOT result EQUAL 0)
        message(FATAL_ERROR "Building the front end failed (${build_command}: ${result}).")
      endif()
      tolvek_front_end_stale(still "${ui}")
      if(NOT still STREQUAL "")
        message(FATAL_ERROR "Building the front end (${build_command}) left ${ui}/dist older than ${still}.")
      endif()
    else()
      tolvek_front_end_is_release(release)
      if(release)
        message(FATAL_ERROR
          "A release or package build embeds a front end as new as its sources, but ${ui}/dist is older than "
          "${stale}. ${cannot_build} ${TOLVEK_FRONT_END_HOW}")
      endif()
      message(WARNING "THIS BUILD EMBEDS AN OUT-OF-DATE FRONT END: ${ui}/dist is older than ${stale}. "
                      "${cannot_build} ${TOLVEK_FRONT_END_HOW}")
    endif()
  endif()
  execute_process(COMMAND ${TOLVEK_ASSET_PACK} "${ui}/dist" "${TOLVEK_ASSET_OUTPUT}" RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "Packing the front end from ${ui}/dist failed (${result}).")
  endif()
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  if(NOT DEFINED TOLVEK_UI_BUILD)
    set(TOLVEK_UI_BUILD ON)
  endif()
  if(TOLVEK_FRONT_END_STEP STREQUAL "pack")
    tolvek_pack_front_end()
  else()
    tolvek_choose_front_end(chosen)
    message(STATUS "Embedded front end: ${chosen}")
    if(chosen_REFRESHED)
      message(STATUS "Refreshed at every build")
    endif()
  endif()
endif()
