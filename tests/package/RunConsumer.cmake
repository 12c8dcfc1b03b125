# cmake -P RunConsumer.cmake: builds and runs the consumer, in one of three
# modes. MODE=package installs BUILD_DIR into a scratch prefix and finds it
# with find_package; MODE=subdirectory adds SOURCE_DIR to the consumer's tree,
# where nothing may look for the tests', examples' or benchmarks' packages;
# MODE=pkg-config installs as for package and compiles the consumer's one
# source with the compiler and the flags of `pkg-config --cflags --libs`
# alone. COMPILER and FLAGS carry the outer build's toolchain, so that a
# sanitizer build tests a sanitizer consumer. VERSION is the library's
# version, which every mode checks. A cross build also names CROSS_SETTINGS,
# a file that sets TOOLCHAIN, FIND_ROOT, PREFIX_PATH, EMULATOR and
# EXECUTABLE_SUFFIX: the consumer is built with the same toolchain and search
# paths, and its program runs through the emulator. The consumer runs as a
# host's program does, with no LD_LIBRARY_PATH: the installed libraries and
# the program find theirs through their run paths (DLLs beside the program
# on Windows).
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

unset(ENV{LD_LIBRARY_PATH})

set(EMULATOR "")
set(EXECUTABLE_SUFFIX "")
set(FIND_ROOT "")
set(PREFIX_PATH "")
if(CROSS_SETTINGS)
  include(${CROSS_SETTINGS})
endif()

file(REMOVE_RECURSE ${WORK_DIR})
set(consumer_dir ${SOURCE_DIR}/tests/package/consumer)
set(consumer ${WORK_DIR}/consumer/consumer${EXECUTABLE_SUFFIX})
if(MODE STREQUAL "pkg-config")
  find_program(PKG_CONFIG pkg-config REQUIRED)
  run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${WORK_DIR}/prefix)
  file(GLOB_RECURSE pc_file ${WORK_DIR}/prefix/*/quendix.pc)
  if(NOT pc_file)
    message(FATAL_ERROR "the install has no quendix.pc")
  endif()
  get_filename_component(pc_dir ${pc_file} DIRECTORY)
  if(CROSS_SETTINGS)
    # Only the target's modules: the build machine's own would not link.
    set(pc_dirs ${pc_dir})
    foreach(prefix IN LISTS PREFIX_PATH)
      list(APPEND pc_dirs ${prefix}/lib/pkgconfig)
    endforeach()
    string(REPLACE ";" ":" pc_dirs "${pc_dirs}")
    set(ENV{PKG_CONFIG_LIBDIR} ${pc_dirs})
  else()
    set(ENV{PKG_CONFIG_PATH} ${pc_dir})
  endif()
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
    -o ${consumer})
  if(CROSS_SETTINGS)
    # Windows looks for a program's DLLs beside it; the install has them in bin.
    file(GLOB dlls ${WORK_DIR}/prefix/bin/*.dll)
    file(COPY ${dlls} DESTINATION ${WORK_DIR}/consumer)
  else()
    # The program's run path finds both libraries, so its run cannot show
    # that quendix_core finds quendix_host without it, as a plugin loaded by
    # some other program needs: here its own run path alone resolves it.
    file(GET_RUNTIME_DEPENDENCIES LIBRARIES ${pc_libdir}/libquendix_core.so
      PRE_INCLUDE_REGEXES quendix_host PRE_EXCLUDE_REGEXES .*
      RESOLVED_DEPENDENCIES_VAR found UNRESOLVED_DEPENDENCIES_VAR unresolved)
    if(found)
      file(REAL_PATH ${found} found)
    endif()
    file(REAL_PATH ${pc_libdir}/libquendix_host.so installed)
    if(NOT found STREQUAL installed)
      message(FATAL_ERROR "the installed quendix_core does not find quendix_host beside it (found: ${found}; "
        "unresolved: ${unresolved})")
    endif()
  endif()
  run(${EMULATOR} ${consumer})
  return()
endif()

set(consumer_args -S ${consumer_dir} -B ${WORK_DIR}/consumer -DQUENDIX_EXPECTED_VERSION=${VERSION}
  -DCMAKE_CXX_COMPILER=${COMPILER} "-DCMAKE_CXX_FLAGS=${FLAGS}"
  "-DCMAKE_EXE_LINKER_FLAGS=${FLAGS}" "-DCMAKE_SHARED_LINKER_FLAGS=${FLAGS}")
if(MODE STREQUAL "package")
  run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${WORK_DIR}/prefix)
  # Hosts get the public headers only; an internal one says so first.
  file(GLOB_RECURSE installed_headers ${WORK_DIR}/prefix/include/*.h)
  foreach(header IN LISTS installed_headers)
    file(STRINGS ${header} first_line LIMIT_COUNT 1)
    if(first_line MATCHES "^// Internal to the library")
      message(FATAL_ERROR "an internal header is installed: ${header}")
    endif()
  endforeach()
  # They sit in a folder of the project's name, the include directory's only
  # entry: a host's other packages may have a Core/ of their own.
  file(GLOB include_entries RELATIVE ${WORK_DIR}/prefix/include ${WORK_DIR}/prefix/include/*)
  if(NOT include_entries STREQUAL "quendix")
    message(FATAL_ERROR "the install's include directory holds [${include_entries}], not quendix/ alone")
  endif()
  list(PREPEND PREFIX_PATH ${WORK_DIR}/prefix)
  # A cross build searches only below its root paths, so the prefix is one.
  if(CROSS_SETTINGS)
    list(PREPEND FIND_ROOT ${WORK_DIR}/prefix)
  endif()
elseif(MODE STREQUAL "subdirectory")
  # The host has the library's dependencies only: a search for what the
  # tests, examples or benchmarks need stops its configure.
  list(APPEND consumer_args -DQUENDIX_SOURCE_DIR=${SOURCE_DIR}
    -DCMAKE_PROJECT_TOP_LEVEL_INCLUDES=${SOURCE_DIR}/tests/package/LibraryDependenciesOnly.cmake)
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
run(${EMULATOR} ${consumer})
