# Installs the build tree KOVA_BUILD_DIR into a fresh prefix under KOVA_WORK_DIR, configures
# the consumer project at KOVA_CONSUMER_SOURCE_DIR against that prefix only, builds it and
# runs it; also runs the installed kova-crg program.
#
#   cmake -DKOVA_BUILD_DIR=... -DKOVA_CONFIG=... -DKOVA_WORK_DIR=... -DKOVA_CONSUMER_SOURCE_DIR=...
#         -DKOVA_GENERATOR=... -DKOVA_CXX_COMPILER=... [-DKOVA_CXX_FLAGS=...]
#         -P run_consumer_test.cmake
cmake_minimum_required(VERSION 3.25)

foreach(var KOVA_BUILD_DIR KOVA_WORK_DIR KOVA_CONSUMER_SOURCE_DIR KOVA_GENERATOR)
    if(NOT DEFINED ${var} OR "${${var}}" STREQUAL "")
        message(FATAL_ERROR "${var} is not set")
    endif()
endforeach()
if("${KOVA_CONFIG}" STREQUAL "")
    set(KOVA_CONFIG Release)
endif()

set(prefix "${KOVA_WORK_DIR}/prefix")
set(build "${KOVA_WORK_DIR}/build")
file(REMOVE_RECURSE "${KOVA_WORK_DIR}")
file(MAKE_DIRECTORY "${KOVA_WORK_DIR}")

function(run_step what)
    execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
        message(FATAL_ERROR "${what} failed (${rc})")
    endif()
endfunction()

run_step("install" "${CMAKE_COMMAND}" --install "${KOVA_BUILD_DIR}" --prefix "${prefix}"
    --config "${KOVA_CONFIG}")

set(configure_args -S "${KOVA_CONSUMER_SOURCE_DIR}" -B "${build}" -G "${KOVA_GENERATOR}"
    "-DCMAKE_BUILD_TYPE=${KOVA_CONFIG}"
    "-DCMAKE_PREFIX_PATH=${prefix}"
    # Only the installed copy may satisfy find_package, never the build tree.
    -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF
    -DCMAKE_FIND_USE_SYSTEM_PACKAGE_REGISTRY=OFF)
if(NOT "${KOVA_CXX_COMPILER}" STREQUAL "")
    list(APPEND configure_args "-DCMAKE_CXX_COMPILER=${KOVA_CXX_COMPILER}")
endif()
if(NOT "${KOVA_CXX_FLAGS}" STREQUAL "")
    list(APPEND configure_args "-DCMAKE_CXX_FLAGS=${KOVA_CXX_FLAGS}")
endif()
run_step("configure consumer" "${CMAKE_COMMAND}" ${configure_args})

# The package must come from the prefix.
file(STRINGS "${build}/CMakeCache.txt" found_dir REGEX "^kova_crg_DIR:")
string(REGEX REPLACE "^kova_crg_DIR:[A-Z]+=" "" found_dir "${found_dir}")
file(REAL_PATH "${prefix}" real_prefix)
file(REAL_PATH "${found_dir}" real_found_dir)
string(FIND "${real_found_dir}" "${real_prefix}/" at)
if(NOT at EQUAL 0)
    message(FATAL_ERROR "kova_crg package found at '${found_dir}', not under '${prefix}'")
endif()

run_step("build consumer" "${CMAKE_COMMAND}" --build "${build}" --config "${KOVA_CONFIG}")

find_program(consumer kova_crg_consumer
    PATHS "${build}" "${build}/${KOVA_CONFIG}" NO_DEFAULT_PATH REQUIRED)
run_step("run consumer" "${consumer}")

# The installed program finds the installed libraries by itself.
find_program(tool kova-crg PATHS "${prefix}/bin" NO_DEFAULT_PATH REQUIRED)
run_step("run installed kova-crg" "${tool}" --help)
