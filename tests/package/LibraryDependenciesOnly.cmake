# A CMAKE_PROJECT_TOP_LEVEL_INCLUDES file for the consumer that adds the
# library's source tree: every find_package goes through it, and one for a
# package that only the library's tests, examples or benchmarks need fails,
# as it would on a host that has just the library's own dependencies.
macro(quendix_library_dependencies_only method package_name)
  if("${package_name}" MATCHES "^(GTest|benchmark|boost_program_options)$"
     OR ("${package_name}" STREQUAL "Boost" AND "${ARGN}" MATCHES "program_options"))
    message(FATAL_ERROR "the library's tree looks for ${package_name}, which only its tests, examples or benchmarks need")
  endif()
  find_package(${package_name} ${ARGN} BYPASS_PROVIDER)
endmacro()
cmake_language(SET_DEPENDENCY_PROVIDER quendix_library_dependencies_only SUPPORTED_METHODS FIND_PACKAGE)
