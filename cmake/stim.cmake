# Fetches stim's pinned source distribution through pip's hash-checking mode, then builds the part of
# stim's C++ library we use (Tableau, PauliString, GATE_DATA) as a static library.
#
# The archive is cached outside the build tree (QUARVO_STIM_CACHE_DIR) so rebuilds do not fetch again; a
# cached archive is re-hashed before every use.

set(QUARVO_STIM_VERSION 1.16.0)
set(_stim_requirements "${CMAKE_CURRENT_LIST_DIR}/stim-requirements.txt")
file(STRINGS "${_stim_requirements}" _stim_req_line REGEX "^stim==")
string(REGEX MATCH "sha256:([0-9a-f]+)" _unused "${_stim_req_line}")
set(_stim_sha256 "${CMAKE_MATCH_1}")
if(NOT _stim_sha256)
  message(FATAL_ERROR "cmake/stim-requirements.txt holds no sha256 for stim")
endif()

if(DEFINED ENV{XDG_CACHE_HOME} AND NOT "$ENV{XDG_CACHE_HOME}" STREQUAL "")
  set(_cache_root "$ENV{XDG_CACHE_HOME}")
else()
  set(_cache_root "$ENV{HOME}/.cache")
endif()
set(QUARVO_STIM_CACHE_DIR "${_cache_root}/quarvo/stim-${QUARVO_STIM_VERSION}" CACHE PATH
    "Where the verified stim source archive is kept between builds")
set(_stim_archive "${QUARVO_STIM_CACHE_DIR}/stim-${QUARVO_STIM_VERSION}.tar.gz")

function(_quarvo_stim_hash_ok out)
  set(${out} FALSE PARENT_SCOPE)
  if(EXISTS "${_stim_archive}")
    file(SHA256 "${_stim_archive}" _have)
    if(_have STREQUAL _stim_sha256)
      set(${out} TRUE PARENT_SCOPE)
    endif()
  endif()
endfunction()

_quarvo_stim_hash_ok(_stim_ok)
if(NOT _stim_ok)
  file(REMOVE "${_stim_archive}")
  file(MAKE_DIRECTORY "${QUARVO_STIM_CACHE_DIR}")
  if(NOT QUARVO_PIP_PYTHON)
    set(QUARVO_PIP_PYTHON "${Python_EXECUTABLE}")
  endif()
  message(STATUS "Downloading stim ${QUARVO_STIM_VERSION} (hash-checked by pip)")
  execute_process(
    COMMAND "${QUARVO_PIP_PYTHON}" -m pip download --no-deps --no-binary=:all: --require-hashes
            --disable-pip-version-check -r "${_stim_requirements}" -d "${QUARVO_STIM_CACHE_DIR}"
    RESULT_VARIABLE _pip_rc OUTPUT_VARIABLE _pip_out ERROR_VARIABLE _pip_err)
  if(NOT _pip_rc EQUAL 0)
    message(FATAL_ERROR
      "Could not obtain stim ${QUARVO_STIM_VERSION} with a verified hash (pip exit ${_pip_rc}).\n"
      "pip said:\n${_pip_err}\n"
      "Check the network connection to PyPI; a hash mismatch means the archive is not the pinned one.")
  endif()
  _quarvo_stim_hash_ok(_stim_ok)
  if(NOT _stim_ok)
    message(FATAL_ERROR "stim archive ${_stim_archive} is missing or does not match sha256 ${_stim_sha256}")
  endif()
endif()

set(QUARVO_STIM_SOURCE_DIR "${CMAKE_BINARY_DIR}/_deps/stim-${QUARVO_STIM_VERSION}")
if(NOT EXISTS "${QUARVO_STIM_SOURCE_DIR}/.extracted-${_stim_sha256}")
  file(REMOVE_RECURSE "${QUARVO_STIM_SOURCE_DIR}")
  file(ARCHIVE_EXTRACT INPUT "${_stim_archive}" DESTINATION "${CMAKE_BINARY_DIR}/_deps")
  file(TOUCH "${QUARVO_STIM_SOURCE_DIR}/.extracted-${_stim_sha256}")
endif()

set(_s "${QUARVO_STIM_SOURCE_DIR}/src/stim")
file(GLOB _stim_gate_sources "${_s}/gates/gate_data_*.cc")
add_library(quarvo_stim STATIC
  ${_stim_gate_sources}
  ${_s}/gates/gates.cc
  ${_s}/mem/bit_ref.cc
  ${_s}/mem/simd_util.cc
  ${_s}/mem/simd_word.cc
  ${_s}/simulators/vector_simulator.cc
  ${_s}/util_bot/arg_parse.cc
  ${_s}/util_bot/probability_util.cc
  ${_s}/circuit/circuit.cc
  ${_s}/circuit/circuit_instruction.cc
  ${_s}/circuit/gate_target.cc
  ${_s}/circuit/gate_decomposition.cc
  ${_s}/io/raii_file.cc)
# Fixed, portable flags: stim's templates must not pick up wide instructions that could leak into the
# generic build of the interpreter.
target_compile_options(quarvo_stim PRIVATE -O2 -w -fno-strict-aliasing)
set_target_properties(quarvo_stim PROPERTIES POSITION_INDEPENDENT_CODE ON CXX_STANDARD 20)
target_include_directories(quarvo_stim SYSTEM PUBLIC "${QUARVO_STIM_SOURCE_DIR}/src")
