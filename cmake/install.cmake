# cmake --install: the DLL, its header, both import libraries, the command-line host,
# and a package configuration so that a host project can find_package(webmoat).
include(CMakePackageConfigHelpers)
include(GNUInstallDirs)

install(TARGETS webmoat EXPORT webmoatTargets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES ${PROJECT_SOURCE_DIR}/src/api/webmoat.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${CMAKE_BINARY_DIR}/webmoat.lib DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(EXPORT webmoatTargets NAMESPACE webmoat:: DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/webmoat)

file(WRITE ${CMAKE_BINARY_DIR}/webmoatConfig.cmake.in
  "@PACKAGE_INIT@\ninclude(\"\${CMAKE_CURRENT_LIST_DIR}/webmoatTargets.cmake\")\ncheck_required_components(webmoat)\n")
configure_package_config_file(${CMAKE_BINARY_DIR}/webmoatConfig.cmake.in ${CMAKE_BINARY_DIR}/webmoatConfig.cmake
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/webmoat)
write_basic_package_version_file(${CMAKE_BINARY_DIR}/webmoatConfigVersion.cmake COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/webmoatConfig.cmake ${CMAKE_BINARY_DIR}/webmoatConfigVersion.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/webmoat)
