# cmake -P RunMinimalHost.cmake: builds and runs tests/minimal_host against a
# copy of the library's tree without its stand-ins (Core/Host/) and without
# the farm tier, so that a header that the host does not provide, or a
# function of the stand-ins that the library still calls, fails the build.
# SOURCE_DIR is the library's tree, WORK_DIR a scratch folder; COMPILER and
# FLAGS carry the outer build's toolchain (a sanitizer build tests a
# sanitizer host).
foreach(required SOURCE_DIR WORK_DIR)
  if(NOT DEFINED ${required})
    message(FATAL_ERROR "${required} is not set")
  endif()
endforeach()

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    list(JOIN ARGN " " command)
    message(FATAL_ERROR "failed (${result}): ${command}")
  endif()
endfunction()

file(REMOVE_RECURSE ${WORK_DIR})
set(tree ${WORK_DIR}/quendix)
file(COPY ${SOURCE_DIR}/CMakeLists.txt ${SOURCE_DIR}/cmake DESTINATION ${tree})
file(COPY ${SOURCE_DIR}/Core DESTINATION ${tree} PATTERN Host EXCLUDE PATTERN Farm EXCLUDE)

set(compiler_args "")
if(COMPILER)
  list(APPEND compiler_args -DCMAKE_CXX_COMPILER=${COMPILER})
endif()
run(${CMAKE_COMMAND} -S ${SOURCE_DIR}/tests/minimal_host -B ${WORK_DIR}/build -DCMAKE_BUILD_TYPE=Debug
  ${compiler_args} "-DCMAKE_CXX_FLAGS=${FLAGS}" -DQUENDIX_SOURCE_DIR=${tree})
run(${CMAKE_COMMAND} --build ${WORK_DIR}/build -j 3)
run(${WORK_DIR}/build/minimal_host)
