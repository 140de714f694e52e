# Version identity: the one project version (project(... VERSION ...)) goes into each
# module's version resource and PE image version, and must be the one webmoat.h states.
set(WEBMOAT_COMPANY_NAME "Qora" CACHE STRING "CompanyName in the version resources")
# The holder that LICENSE (MIT) names.
set(WEBMOAT_LEGAL_COPYRIGHT "Copyright (C) The webmoat authors" CACHE STRING "LegalCopyright in the version resources")
foreach(_setting WEBMOAT_COMPANY_NAME WEBMOAT_LEGAL_COPYRIGHT)
  if(${_setting} MATCHES "[\"\n\\\\]")
    message(FATAL_ERROR "${_setting} must not hold quotes, backslashes or line breaks")
  endif()
endforeach()

# A version is a prerelease while CHANGELOG.md heads it "(unreleased)": its modules then
# say so in FILEFLAGS (VS_FF_PRERELEASE), and a release build of it says so too.
file(STRINGS "${PROJECT_SOURCE_DIR}/CHANGELOG.md" _changelog_heading REGEX "^## ${PROJECT_VERSION}( |$)")
if(NOT _changelog_heading)
  message(FATAL_ERROR "CHANGELOG.md has no heading \"## ${PROJECT_VERSION}\"")
endif()
if(_changelog_heading MATCHES "\\(unreleased\\)")
  set(WEBMOAT_PRERELEASE ON)
  set(WEBMOAT_RC_FILE_FLAGS VS_FF_PRERELEASE)
else()
  set(WEBMOAT_PRERELEASE OFF)
  set(WEBMOAT_RC_FILE_FLAGS 0)
endif()

file(STRINGS "${PROJECT_SOURCE_DIR}/src/api/webmoat.h" _version_lines REGEX "^#define WEBMOAT_VERSION_")
set(_header_version "")
foreach(_part MAJOR MINOR PATCH)
  string(REGEX MATCH "#define WEBMOAT_VERSION_${_part} ([0-9]+)" _match "${_version_lines}")
  list(APPEND _header_version "${CMAKE_MATCH_1}")
endforeach()
string(REGEX MATCH "#define WEBMOAT_VERSION_STRING \"([^\"]*)\"" _match "${_version_lines}")
list(JOIN _header_version "." _header_version)
if(NOT _header_version STREQUAL PROJECT_VERSION OR NOT CMAKE_MATCH_1 STREQUAL PROJECT_VERSION)
  message(FATAL_ERROR "src/api/webmoat.h says version ${_header_version} (\"${CMAKE_MATCH_1}\"), "
                      "the project ${PROJECT_VERSION}: change both together")
endif()

# webmoat_version_resource(TARGET DESCRIPTION [SPECIAL_BUILD TEXT]): a VERSIONINFO
# resource naming the target's output file, and the image version major.minor in its PE
# header. SPECIAL_BUILD marks a variant that is not the product (VS_FF_SPECIALBUILD and
# a "SpecialBuild" text). The image version is a linker option rather than the VERSION
# property, which installs an executable as a symlink to a versioned file; it goes with
# the link libraries, behind the 0.0 that CMake gives a target without VERSION, so that
# it is the one the linker keeps.
function(webmoat_version_resource target description)
  cmake_parse_arguments(V "" "SPECIAL_BUILD" "" ${ARGN})
  get_target_property(_type ${target} TYPE)
  if(_type STREQUAL "SHARED_LIBRARY")
    set(WEBMOAT_RC_FILE_TYPE VFT_DLL)
    set(_suffix ".dll")
  else()
    set(WEBMOAT_RC_FILE_TYPE VFT_APP)
    set(_suffix ".exe")
  endif()
  get_target_property(WEBMOAT_RC_INTERNAL_NAME ${target} OUTPUT_NAME)
  if(NOT WEBMOAT_RC_INTERNAL_NAME)
    set(WEBMOAT_RC_INTERNAL_NAME ${target})
  endif()
  set(WEBMOAT_RC_FILE_NAME "${WEBMOAT_RC_INTERNAL_NAME}${_suffix}")
  set(WEBMOAT_RC_DESCRIPTION "${description}")
  set(WEBMOAT_RC_COMPANY_NAME "${WEBMOAT_COMPANY_NAME}")
  set(WEBMOAT_RC_LEGAL_COPYRIGHT "${WEBMOAT_LEGAL_COPYRIGHT}")
  set(WEBMOAT_RC_FLAGS "${WEBMOAT_RC_FILE_FLAGS}")
  set(WEBMOAT_RC_SPECIAL_BUILD "")
  if(V_SPECIAL_BUILD)
    if(WEBMOAT_RC_FLAGS STREQUAL "0")
      set(WEBMOAT_RC_FLAGS VS_FF_SPECIALBUILD)
    else()
      set(WEBMOAT_RC_FLAGS "${WEBMOAT_RC_FLAGS} | VS_FF_SPECIALBUILD")
    endif()
    set(WEBMOAT_RC_SPECIAL_BUILD "      VALUE \"SpecialBuild\", \"${V_SPECIAL_BUILD}\"\n")
  endif()
  set(_rc "${CMAKE_BINARY_DIR}/generated/${target}_version.rc")
  configure_file("${PROJECT_SOURCE_DIR}/src/api/version.rc.in" "${_rc}" @ONLY)
  target_sources(${target} PRIVATE "${_rc}")
  target_link_libraries(${target} PRIVATE
    "-Wl,--major-image-version,${PROJECT_VERSION_MAJOR},--minor-image-version,${PROJECT_VERSION_MINOR}")
endfunction()
