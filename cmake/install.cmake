# cmake --install: the DLL, its header, both import libraries, the command-line host,
# the DLL's debug symbols, and a package configuration so that a host project can
# find_package(webmoat). Three components, so a packager can take them apart:
#   runtime      bin/webmoat.dll, bin/webmoat-cli.exe
#   development  include/webmoat.h, lib/webmoat.lib, lib/libwebmoat.dll.a, lib/cmake/webmoat
#   debug        bin/webmoat.dll.debug
# and in each of them share/doc/webmoat/LICENSE, since whoever ships any part must pass
# the licence on with it.
# (cmake --install build --component runtime, and so on; without --component, all three.)
include(CMakePackageConfigHelpers)
include(GNUInstallDirs)

install(TARGETS webmoat EXPORT webmoatTargets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development)
install(FILES $<TARGET_FILE:webmoat>.debug DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT debug)
install(FILES ${PROJECT_SOURCE_DIR}/src/api/webmoat.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT development)
install(FILES $<TARGET_FILE_DIR:webmoat>/webmoat.lib DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development)
foreach(_component runtime development debug)
  install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT ${_component})
endforeach()
install(EXPORT webmoatTargets NAMESPACE webmoat:: DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/webmoat
        COMPONENT development)

configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/webmoatConfig.cmake.in
  ${CMAKE_BINARY_DIR}/webmoatConfig.cmake INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/webmoat)
write_basic_package_version_file(${CMAKE_BINARY_DIR}/webmoatConfigVersion.cmake COMPATIBILITY SameMajorVersion)
# The version file turns down a consumer of another pointer size, which lets CMake look
# on for the package of the other architecture; one that does not build for Windows is
# let through to the configuration, which says why it cannot have the package.
file(APPEND ${CMAKE_BINARY_DIR}/webmoatConfigVersion.cmake
     "if(NOT CMAKE_SYSTEM_NAME STREQUAL \"Windows\")\n  set(PACKAGE_VERSION_UNSUITABLE FALSE)\nendif()\n")
install(FILES ${CMAKE_BINARY_DIR}/webmoatConfig.cmake ${CMAKE_BINARY_DIR}/webmoatConfigVersion.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/webmoat COMPONENT development)
