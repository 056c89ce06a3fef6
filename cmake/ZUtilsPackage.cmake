# What `cmake --install` puts into the prefix: zutils.dll in bin, its import
# library and the host library in lib, the public headers (with the status
# code header generated from the message table) in include, and the CMake
# package ZUtils with the targets ZUtils::zutils and ZUtils::host.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(ZUTILS_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/ZUtils)

set_target_properties(zutils_host PROPERTIES EXPORT_NAME host)
install(TARGETS zutils zutils_host EXPORT ZUtilsTargets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/zutils ${PROJECT_SOURCE_DIR}/host/include/zhost
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
  FILES_MATCHING PATTERN "*.h")
install(FILES ${CMAKE_BINARY_DIR}/generated/zutils/ZUtilsMessages.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/zutils)

install(EXPORT ZUtilsTargets NAMESPACE ZUtils:: DESTINATION ${ZUTILS_PACKAGE_DIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/ZUtilsConfig.cmake.in
  ${CMAKE_BINARY_DIR}/package/ZUtilsConfig.cmake
  INSTALL_DESTINATION ${ZUTILS_PACKAGE_DIR})
# Before 1.0 a minor version may change the interface.
write_basic_package_version_file(${CMAKE_BINARY_DIR}/package/ZUtilsConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_BINARY_DIR}/package/ZUtilsConfig.cmake ${CMAKE_BINARY_DIR}/package/ZUtilsConfigVersion.cmake
  DESTINATION ${ZUTILS_PACKAGE_DIR})
