# Settings that a build of the node must never get wrong, checked when the
# project is configured (and on their own with
#   cmake -DTOLVEK_SNAPSHOT_SIGNER_KEYS=... -DCMAKE_CXX_FLAGS=... -P cmake/BuildGuards.cmake
# which is how the tests try them).
#
# - Results are hashed and compared across machines: no flag may let the
#   compiler re-associate, contract or specialise floating-point arithmetic
#   for the building machine.
# - The build pins exactly one market-snapshot signer key. A development
#   build may leave it empty and then refuses every snapshot; a release or
#   package build (TOLVEK_RELEASE, or the Release build type) may not.
# - The release-signing key, when given, is a minisign Ed25519 public key; a
#   release or package build must have it.

function(tolvek_check_float_flags)
  set(names CMAKE_CXX_FLAGS CMAKE_C_FLAGS)
  foreach(config DEBUG RELEASE RELWITHDEBINFO MINSIZEREL)
    list(APPEND names CMAKE_CXX_FLAGS_${config} CMAKE_C_FLAGS_${config})
  endforeach()
  if(DEFINED CMAKE_BUILD_TYPE AND NOT CMAKE_BUILD_TYPE STREQUAL "")
    string(TOUPPER "${CMAKE_BUILD_TYPE}" config)
    list(APPEND names CMAKE_CXX_FLAGS_${config} CMAKE_C_FLAGS_${config})
  endif()
  list(APPEND names TOLVEK_EXTRA_FLAGS)
  list(REMOVE_DUPLICATES names)
  foreach(name IN LISTS names)
    set(flags " ${${name}} ")
    string(REPLACE "\t" " " flags "${flags}")
    foreach(bad -ffast-math -Ofast -funsafe-math-optimizations -march=native)
      string(FIND "${flags}" " ${bad} " at)
      if(NOT at EQUAL -1)
        message(FATAL_ERROR
          "${name} holds ${bad}: results are hashed and compared across machines, so every build must "
          "round each floating-point operation exactly once, in the order written, for any x86-64 machine. "
          "Remove ${bad} (the project builds with -ffp-contract=off -fno-fast-math).")
      endif()
    endforeach()
  endforeach()
endfunction()

function(tolvek_check_signer_key)
  set(keys "${TOLVEK_SNAPSHOT_SIGNER_KEYS}")
  string(STRIP "${keys}" keys)
  set(release OFF)
  if(TOLVEK_RELEASE OR CMAKE_BUILD_TYPE STREQUAL "Release")
    set(release ON)
  endif()
  if(keys STREQUAL "")
    if(release)
      message(FATAL_ERROR
        "A release build needs the market-snapshot signer key: set TOLVEK_SNAPSHOT_SIGNER_KEYS to the "
        "network's Ed25519 public key (64 lowercase hexadecimal characters).")
    endif()
    message(WARNING
      "TOLVEK_SNAPSHOT_SIGNER_KEYS is empty: this is a development build that refuses every market "
      "snapshot (signed by a key that is not pinned). Set it to the network's signer key for a build "
      "that runs T-CORE@1 tasks.")
    return()
  endif()
  string(FIND "${keys}" "," comma)
  if(NOT comma EQUAL -1)
    message(FATAL_ERROR
      "TOLVEK_SNAPSHOT_SIGNER_KEYS holds more than one key (\"${keys}\"): the build pins exactly one "
      "snapshot signer key.")
  endif()
  if(NOT keys MATCHES "^[0-9a-f]+$")
    message(FATAL_ERROR
      "TOLVEK_SNAPSHOT_SIGNER_KEYS must be 64 lowercase hexadecimal characters, got \"${keys}\".")
  endif()
  string(LENGTH "${keys}" length)
  if(NOT length EQUAL 64)
    message(FATAL_ERROR
      "TOLVEK_SNAPSHOT_SIGNER_KEYS must be 64 lowercase hexadecimal characters, got ${length}.")
  endif()
endfunction()

# The release-signing key (TOLVEK_RELEASE_PUBLIC_KEY): the minisign public
# key the releases are signed with, as minisign writes it on the second line
# of its ".pub" file: the Base64 text of 42 bytes, "Ed" (the Ed25519
# algorithm), an 8-byte key id and the 32-byte key. Exactly 56 characters
# with no padding hold 42 bytes; those bytes begin with "Ed" exactly when the
# text begins with "RW" and a third character from Q to T. Empty is a
# development build (never for a release build).
function(tolvek_check_release_key)
  set(key "${TOLVEK_RELEASE_PUBLIC_KEY}")
  string(STRIP "${key}" key)
  if(key STREQUAL "")
    if(TOLVEK_RELEASE OR CMAKE_BUILD_TYPE STREQUAL "Release")
      message(FATAL_ERROR "A release build needs the release-signing key: set TOLVEK_RELEASE_PUBLIC_KEY to the "
                          "minisign public key of the releases (56 Base64 characters).")
    endif()
    return()
  endif()
  string(LENGTH "${key}" length)
  if(NOT key MATCHES "^[A-Za-z0-9+/]+$")
    message(FATAL_ERROR "TOLVEK_RELEASE_PUBLIC_KEY must be 56 Base64 characters, got \"${key}\".")
  elseif(NOT length EQUAL 56)
    message(FATAL_ERROR "TOLVEK_RELEASE_PUBLIC_KEY must be 56 Base64 characters, got ${length}.")
  elseif(NOT key MATCHES "^RW[QRST]")
    message(FATAL_ERROR "TOLVEK_RELEASE_PUBLIC_KEY is not a minisign Ed25519 public key (its bytes must begin "
                        "with \"Ed\", so its text with RWQ, RWR, RWS or RWT), got \"${key}\".")
  endif()
endfunction()

tolvek_check_float_flags()
tolvek_check_signer_key()
tolvek_check_release_key()
