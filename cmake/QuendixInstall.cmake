include(GNUInstallDirs)
if(QUENDIX_HOST_LIBRARY)
  message(FATAL_ERROR "QUENDIX_INSTALL installs the stand-ins of Core/Host/, which QUENDIX_HOST_LIBRARY replaces: "
    "a host with its own builds the library as a subdirectory")
endif()
include(CMakePackageConfigHelpers)

set(QUENDIX_CONFIG_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Quendix)

install(TARGETS quendix_host quendix_core EXPORT QuendixTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# The public headers, by name: the internal ones (the broker's waiter queue,
# posting turns and records shares, the machine-wide ledger's table and file,
# the pool's worker thread) stay out. They go below QUENDIX_INSTALL_INCLUDEDIR,
# with the generated ones.
set(QUENDIX_PUBLIC_HEADERS
  CapacityBroker/BrokerClosed.h
  CapacityBroker/BusyResource.h
  CapacityBroker/CapacityBroker.h
  CapacityBroker/CountableResource.h
  CapacityBroker/ICapacityBrokerEvent.h
  CapacityBroker/ICapacityChangeEvent.h
  CapacityBroker/LedgerOptions.h
  CapacityBroker/LedgerUnavailable.h
  CapacityBroker/MachineUsage.h
  CapacityBroker/MemberExport.h
  CapacityBroker/ProcessCpuCount.h
  CapacityBroker/Request.h
  CapacityBroker/ResourceUsage.h
  CapacityBroker/TakeCancellation.h
  CapacityBroker/TakeCancelled.h
  Events/EventHandlerList.h
  Events/EventPublisher.h
  Events/ThreadPoolExecutePolicy.h
  Host/ComputingResourceException.h
  Host/CoreException.h
  Host/Exception.h
  Host/IComputingResource.h
  Host/IDataInput.h
  Host/IDataOutput.h
  Host/IRefCountable.h
  Host/NotEnoughResource.h
  Host/PlatformQueries.h
  Host/RefCountImpl.h
  Host/ThreadPool.h)
foreach(header IN LISTS QUENDIX_PUBLIC_HEADERS)
  get_filename_component(header_dir ${header} DIRECTORY)
  install(FILES Core/${header} DESTINATION ${QUENDIX_INSTALL_INCLUDEDIR}/Core/${header_dir})
endforeach()
install(DIRECTORY ${PROJECT_BINARY_DIR}/include/Core DESTINATION ${QUENDIX_INSTALL_INCLUDEDIR})
install(EXPORT QuendixTargets NAMESPACE Quendix:: DESTINATION ${QUENDIX_CONFIG_DIR})

# The farm tier, when built: a component of its own (find_package(Quendix
# COMPONENTS Farm)), its targets in a file of their own. Its client libraries
# are private to it: a host that links Quendix::Farm needs none of them.
if(TARGET quendix_farm)
  install(TARGETS quendix_farm EXPORT QuendixFarmTargets COMPONENT Farm
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  foreach(header FarmBudget.h FarmCancellation.h FarmGrant.h FarmOptions.h FarmUnavailable.h FarmUsage.h)
    install(FILES Core/Farm/${header} DESTINATION ${QUENDIX_INSTALL_INCLUDEDIR}/Core/Farm COMPONENT Farm)
  endforeach()
  install(EXPORT QuendixFarmTargets NAMESPACE Quendix:: DESTINATION ${QUENDIX_CONFIG_DIR} COMPONENT Farm)
endif()

configure_file(cmake/QuendixConfig.cmake.in ${PROJECT_BINARY_DIR}/QuendixConfig.cmake @ONLY)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/QuendixConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/QuendixConfig.cmake ${PROJECT_BINARY_DIR}/QuendixConfigVersion.cmake
  DESTINATION ${QUENDIX_CONFIG_DIR})

# quendix.pc, for hosts that build with pkg-config. Its paths start from the
# file's own directory, so they hold for whatever prefix the install is given.
set(QUENDIX_PC_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
if(IS_ABSOLUTE "${QUENDIX_PC_DIR}")
  set(QUENDIX_PC_PREFIX_FROM_PCDIR "")
else()
  file(RELATIVE_PATH QUENDIX_PC_PREFIX_FROM_PCDIR /${QUENDIX_PC_DIR} /)
  string(REGEX REPLACE "/$" "" QUENDIX_PC_PREFIX_FROM_PCDIR "${QUENDIX_PC_PREFIX_FROM_PCDIR}")
endif()
foreach(dir LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${dir}}")
    set(QUENDIX_PC_${dir} "${CMAKE_INSTALL_${dir}}")
  else()
    set(QUENDIX_PC_${dir} "\${prefix}/${CMAKE_INSTALL_${dir}}")
  endif()
endforeach()
# Boost has no pkg-config module; its headers need a flag only when they are
# not where the compiler looks anyway.
set(QUENDIX_PC_BOOST_CFLAGS "")
foreach(boost_dir IN LISTS Boost_INCLUDE_DIRS)
  if(NOT boost_dir IN_LIST CMAKE_CXX_IMPLICIT_INCLUDE_DIRECTORIES)
    string(APPEND QUENDIX_PC_BOOST_CFLAGS " -I${boost_dir}")
  endif()
endforeach()
# A program built with these flags finds the libraries in libdir when it
# runs, as pkg-config hosts expect; on Windows it finds the DLLs beside it.
set(QUENDIX_PC_RPATH "")
if(NOT WIN32)
  set(QUENDIX_PC_RPATH " -Wl,-rpath,\${libdir}")
endif()
configure_file(cmake/quendix.pc.in ${PROJECT_BINARY_DIR}/quendix.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/quendix.pc DESTINATION ${QUENDIX_PC_DIR})
