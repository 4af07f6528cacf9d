# Fuzz targets (fuzz/): one per reader of outside input, built by clang 16 with libFuzzer when it
# is present, as a project of their own (one CMake project has one C++ compiler). The test "fuzz"
# runs each for a fixed number of inputs from its committed seeds.
option(VEXO_BUILD_FUZZ "Build and run the fuzz targets when clang++-16 is present" ON)
if(NOT VEXO_BUILD_FUZZ)
  return()
endif()
find_program(VEXO_FUZZ_CXX clang++-16)
if(NOT VEXO_FUZZ_CXX)
  message(STATUS "clang++-16 not found: the fuzz targets are left out")
  return()
endif()

include(ExternalProject)
ExternalProject_Add(vexo_fuzz
  SOURCE_DIR ${PROJECT_SOURCE_DIR}/fuzz
  BINARY_DIR ${PROJECT_BINARY_DIR}/fuzz
  CMAKE_GENERATOR Ninja
  CMAKE_ARGS -DCMAKE_CXX_COMPILER=${VEXO_FUZZ_CXX} -DCMAKE_BUILD_TYPE=RelWithDebInfo
             -DVEXO_SOURCE_DIR=${PROJECT_SOURCE_DIR}
             -DVEXO_UNICODE_TABLE=${PROJECT_BINARY_DIR}/tools/unicase/unicode_case_table.cpp
  BUILD_ALWAYS ON
  INSTALL_COMMAND ""
  DEPENDS unicode_case_table)

set(VEXO_FUZZ_RUNS 3000 CACHE STRING "Inputs each fuzz target runs in the test")
add_test(NAME fuzz COMMAND bash ${PROJECT_SOURCE_DIR}/fuzz/run.sh ${PROJECT_BINARY_DIR}/fuzz ${VEXO_FUZZ_RUNS})
