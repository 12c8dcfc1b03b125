# cmake -P RunConsumer.cmake: builds and runs the consumer project, in one of
# two modes. MODE=package installs BUILD_DIR into a scratch prefix and finds
# it with find_package; MODE=subdirectory adds SOURCE_DIR to the consumer's
# tree. COMPILER and FLAGS carry the outer build's toolchain, so that a
# sanitizer build tests a sanitizer consumer. A cross build also names
# CROSS_SETTINGS, a file that sets TOOLCHAIN, FIND_ROOT, PREFIX_PATH,
# EMULATOR and EXECUTABLE_SUFFIX: the consumer is built with the same
# toolchain and search paths, and its program runs through the emulator.
foreach(required MODE SOURCE_DIR BUILD_DIR WORK_DIR)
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
set(consumer_args -S ${SOURCE_DIR}/tests/package/consumer -B ${WORK_DIR}/consumer
  -DCMAKE_CXX_COMPILER=${COMPILER} "-DCMAKE_CXX_FLAGS=${FLAGS}"
  "-DCMAKE_EXE_LINKER_FLAGS=${FLAGS}" "-DCMAKE_SHARED_LINKER_FLAGS=${FLAGS}")
set(EMULATOR "")
set(EXECUTABLE_SUFFIX "")
set(FIND_ROOT "")
set(PREFIX_PATH "")
if(CROSS_SETTINGS)
  include(${CROSS_SETTINGS})
endif()
if(MODE STREQUAL "package")
  run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${WORK_DIR}/prefix)
  # A cross build searches only below its root paths, so the prefix is one.
  list(PREPEND PREFIX_PATH ${WORK_DIR}/prefix)
  if(CROSS_SETTINGS)
    list(PREPEND FIND_ROOT ${WORK_DIR}/prefix)
  endif()
elseif(MODE STREQUAL "subdirectory")
  list(APPEND consumer_args -DQUENDIX_SOURCE_DIR=${SOURCE_DIR})
else()
  message(FATAL_ERROR "unknown MODE ${MODE}")
endif()
# Lists go through an initial cache, where their separators survive.
file(WRITE ${WORK_DIR}/initial-cache.cmake "set(CMAKE_PREFIX_PATH \"${PREFIX_PATH}\" CACHE STRING \"\")\n")
if(CROSS_SETTINGS)
  file(APPEND ${WORK_DIR}/initial-cache.cmake
    "set(CMAKE_TOOLCHAIN_FILE \"${TOOLCHAIN}\" CACHE FILEPATH \"\")\n"
    "set(CMAKE_FIND_ROOT_PATH \"${FIND_ROOT}\" CACHE STRING \"\")\n")
endif()
run(${CMAKE_COMMAND} -C ${WORK_DIR}/initial-cache.cmake ${consumer_args})
run(${CMAKE_COMMAND} --build ${WORK_DIR}/consumer -j 2)
run(${EMULATOR} ${WORK_DIR}/consumer/consumer${EXECUTABLE_SUFFIX})
