# cmake -P RunConsumer.cmake: builds and runs the consumer, in one of three
# modes. MODE=package installs BUILD_DIR into a scratch prefix and finds it
# with find_package; MODE=subdirectory adds SOURCE_DIR to the consumer's tree;
# MODE=pkg-config installs as for package and compiles the consumer's one
# source with the compiler and the flags of `pkg-config --cflags --libs`
# alone. COMPILER and FLAGS carry the outer build's toolchain, so that a
# sanitizer build tests a sanitizer consumer. VERSION is the library's
# version, which every mode checks.
foreach(required MODE SOURCE_DIR BUILD_DIR WORK_DIR VERSION)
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

# output(<var> <command>...): the command's standard output, stripped.
function(output var)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE result OUTPUT_VARIABLE out OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT result EQUAL 0)
    list(JOIN ARGN " " command)
    message(FATAL_ERROR "failed (${result}): ${command}")
  endif()
  set(${var} "${out}" PARENT_SCOPE)
endfunction()

file(REMOVE_RECURSE ${WORK_DIR})
set(consumer_dir ${SOURCE_DIR}/tests/package/consumer)
if(MODE STREQUAL "pkg-config")
  find_program(PKG_CONFIG pkg-config REQUIRED)
  run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${WORK_DIR}/prefix)
  file(GLOB_RECURSE pc_file ${WORK_DIR}/prefix/*/quendix.pc)
  if(NOT pc_file)
    message(FATAL_ERROR "the install has no quendix.pc")
  endif()
  get_filename_component(pc_dir ${pc_file} DIRECTORY)
  set(ENV{PKG_CONFIG_PATH} ${pc_dir})
  output(pc_version ${PKG_CONFIG} --modversion quendix)
  if(NOT pc_version VERSION_EQUAL VERSION)
    message(FATAL_ERROR "quendix.pc says version ${pc_version}, not ${VERSION}")
  endif()
  output(pc_flags ${PKG_CONFIG} --cflags --libs quendix)
  output(pc_libdir ${PKG_CONFIG} --variable=libdir quendix)
  separate_arguments(pc_flags UNIX_COMMAND "${pc_flags}")
  separate_arguments(toolchain_flags UNIX_COMMAND "${FLAGS}")
  file(MAKE_DIRECTORY ${WORK_DIR}/consumer)
  run(${COMPILER} ${toolchain_flags} "-DQUENDIX_EXPECTED_VERSION=\"${VERSION}\"" ${consumer_dir}/main.cpp ${pc_flags}
    -o ${WORK_DIR}/consumer/consumer)
  run(${CMAKE_COMMAND} -E env LD_LIBRARY_PATH=${pc_libdir} ${WORK_DIR}/consumer/consumer)
  return()
endif()

set(consumer_args -S ${consumer_dir} -B ${WORK_DIR}/consumer -DQUENDIX_EXPECTED_VERSION=${VERSION}
  -DCMAKE_CXX_COMPILER=${COMPILER} "-DCMAKE_CXX_FLAGS=${FLAGS}"
  "-DCMAKE_EXE_LINKER_FLAGS=${FLAGS}" "-DCMAKE_SHARED_LINKER_FLAGS=${FLAGS}")
if(MODE STREQUAL "package")
  run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${WORK_DIR}/prefix)
  run(${CMAKE_COMMAND} ${consumer_args} -DCMAKE_PREFIX_PATH=${WORK_DIR}/prefix)
elseif(MODE STREQUAL "subdirectory")
  run(${CMAKE_COMMAND} ${consumer_args} -DQUENDIX_SOURCE_DIR=${SOURCE_DIR})
else()
  message(FATAL_ERROR "unknown MODE ${MODE}")
endif()
run(${CMAKE_COMMAND} --build ${WORK_DIR}/consumer -j 2)
run(${WORK_DIR}/consumer/consumer)
