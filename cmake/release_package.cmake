# cmake -DSOURCE=DIR -DVERSION=X.Y.Z -DOUTPUT=DIR -P release_package.cmake: the release's
# CMake package for both architectures (webmoatConfig.cmake, webmoatConfigVersion.cmake)
# in OUTPUT. The version file accepts any pointer size: the config picks the folder.
include(CMakePackageConfigHelpers)
set(PROJECT_VERSION "${VERSION}")
configure_file("${SOURCE}/cmake/webmoatReleaseConfig.cmake.in" "${OUTPUT}/webmoatConfig.cmake" @ONLY)
write_basic_package_version_file("${OUTPUT}/webmoatConfigVersion.cmake" VERSION "${VERSION}"
                                 COMPATIBILITY SameMajorVersion ARCH_INDEPENDENT)
