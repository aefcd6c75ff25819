# The Python that runs the independent test references: Debian's, which the
# install step equips with python3-cryptography, rather than whatever
# python3 comes first on PATH. Another one can be named with
# -DPython3_EXECUTABLE=...; either way it must have the cryptography module.
if(NOT DEFINED Python3_EXECUTABLE AND EXISTS /usr/bin/python3)
  set(Python3_EXECUTABLE /usr/bin/python3 CACHE FILEPATH "Python with the cryptography module, for the test references")
endif()
find_package(Python3 REQUIRED COMPONENTS Interpreter)
if(NOT TOLVEK_PYTHON_CHECKED STREQUAL "${Python3_EXECUTABLE}")
  execute_process(
    COMMAND ${Python3_EXECUTABLE} -c "from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey"
    RESULT_VARIABLE tolvek_python_result OUTPUT_QUIET ERROR_QUIET)
  if(NOT tolvek_python_result EQUAL 0)
    message(FATAL_ERROR
      "${Python3_EXECUTABLE} cannot import the cryptography module that the test references need. "
      "Install python3-cryptography (bash scripts/install-deps.sh does), or configure with "
      "-DPython3_EXECUTABLE=<a python3 that has it>, or build without tests (-DTOLVEK_TESTS=OFF -DTOLVEK_BENCH=OFF).")
  endif()
  set(TOLVEK_PYTHON_CHECKED "${Python3_EXECUTABLE}" CACHE INTERNAL "")
endif()
