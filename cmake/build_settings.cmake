# Build settings: the feed key and vector, the default feed host, the network bounds,
# the public keys that feed statements must be signed with, and whether there is a
# diagnostic log.
# Neither key nor vector is ever part of the source tree. When they are not given,
# this build directory gets random ones, kept in webmoat-keys.env so that the
# project's tools and tests can speak to this very build.

set(WEBMOAT_FEED_KEY "" CACHE STRING "AES-256 feed key, 64 hex digits")
set(WEBMOAT_FEED_IV "" CACHE STRING "AES-CBC initialisation vector, 32 hex digits")
set(WEBMOAT_DEFAULT_FEED_HOST "feeds.invalid" CACHE STRING
    "host[:port] of the built-in feed URL http://HOST/Services/qfd.asmx/GetFile")
set(WEBMOAT_NETWORK_TIMEOUT_SECONDS 30 CACHE STRING
    "longest wait for a connection, a send or a piece of an answer from the feed server")
set(WEBMOAT_UPDATE_DEADLINE_SECONDS 600 CACHE STRING
    "longest time one foreground update may spend talking to the feed server")
set(WEBMOAT_MAX_DOWNLOAD_BYTES 1073741824 CACHE STRING
    "largest body one download may write to the feed folder, in bytes")
option(WEBMOAT_DIAGNOSTIC_LOG
       "write the diagnostic log %TEMP%\\toolbar_log.txt; OFF compiles every log line out" ON)

set(WEBMOAT_FEED_PUBLIC_KEY "" CACHE STRING
    "PEM public key files (P-256, ;-separated) whose signatures a feed must carry; empty: none required")

set(_keys_file "${CMAKE_BINARY_DIR}/webmoat-keys.env")

function(_webmoat_random_hex bytes out)
  execute_process(COMMAND openssl rand -hex ${bytes}
                  OUTPUT_VARIABLE hex OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    execute_process(COMMAND od -An -tx1 -N${bytes} /dev/urandom
                    OUTPUT_VARIABLE hex RESULT_VARIABLE rc)
    string(REGEX REPLACE "[ \n]" "" hex "${hex}")
  endif()
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "no source of random bytes for the feed key")
  endif()
  set(${out} "${hex}" PARENT_SCOPE)
endfunction()

if(WEBMOAT_FEED_KEY STREQUAL "" OR WEBMOAT_FEED_IV STREQUAL "")
  if(EXISTS "${_keys_file}")
    file(STRINGS "${_keys_file}" _lines)
    foreach(_line IN LISTS _lines)
      if(_line MATCHES "^WEBMOAT_FEED_KEY=([0-9a-fA-F]+)$" AND WEBMOAT_FEED_KEY STREQUAL "")
        set(_key "${CMAKE_MATCH_1}")
      elseif(_line MATCHES "^WEBMOAT_FEED_IV=([0-9a-fA-F]+)$" AND WEBMOAT_FEED_IV STREQUAL "")
        set(_iv "${CMAKE_MATCH_1}")
      endif()
    endforeach()
  endif()
  if(WEBMOAT_FEED_KEY STREQUAL "" AND NOT _key)
    _webmoat_random_hex(32 _key)
  endif()
  if(WEBMOAT_FEED_IV STREQUAL "" AND NOT _iv)
    _webmoat_random_hex(16 _iv)
  endif()
  message(WARNING "WEBMOAT_FEED_KEY/WEBMOAT_FEED_IV not set: this build uses random ones "
                  "kept in ${_keys_file}. A production build must set both to the feed server's values.")
endif()
if(NOT WEBMOAT_FEED_KEY STREQUAL "")
  set(_key "${WEBMOAT_FEED_KEY}")
endif()
if(NOT WEBMOAT_FEED_IV STREQUAL "")
  set(_iv "${WEBMOAT_FEED_IV}")
endif()

string(LENGTH "${_key}" _key_length)
string(LENGTH "${_iv}" _iv_length)
if(NOT _key MATCHES "^[0-9a-fA-F]+$" OR NOT _key_length EQUAL 64)
  message(FATAL_ERROR "WEBMOAT_FEED_KEY must be 64 hex digits")
endif()
if(NOT _iv MATCHES "^[0-9a-fA-F]+$" OR NOT _iv_length EQUAL 32)
  message(FATAL_ERROR "WEBMOAT_FEED_IV must be 32 hex digits")
endif()
if(NOT WEBMOAT_DEFAULT_FEED_HOST MATCHES "^[A-Za-z0-9.-]+(:[0-9]+)?$")
  message(FATAL_ERROR "WEBMOAT_DEFAULT_FEED_HOST must be host or host:port")
endif()
foreach(_bound WEBMOAT_NETWORK_TIMEOUT_SECONDS WEBMOAT_UPDATE_DEADLINE_SECONDS)
  # Both become milliseconds in a 32-bit DWORD.
  if(NOT ${_bound} MATCHES "^[1-9][0-9]*$" OR ${_bound} GREATER 4000000)
    message(FATAL_ERROR "${_bound} must be a whole number of seconds from 1 to 4000000")
  endif()
endforeach()
if(NOT WEBMOAT_MAX_DOWNLOAD_BYTES MATCHES "^[1-9][0-9]*$" OR WEBMOAT_MAX_DOWNLOAD_BYTES GREATER 1099511627776)
  message(FATAL_ERROR "WEBMOAT_MAX_DOWNLOAD_BYTES must be a whole number of bytes from 1 to 2^40")
endif()
if(WEBMOAT_DIAGNOSTIC_LOG)
  set(WEBMOAT_DIAGNOSTIC_LOG_VALUE 1)
else()
  set(WEBMOAT_DIAGNOSTIC_LOG_VALUE 0)
endif()
string(TOLOWER "${_key}" _key)
string(TOLOWER "${_iv}" _iv)

file(WRITE "${_keys_file}"
     "WEBMOAT_FEED_KEY=${_key}\nWEBMOAT_FEED_IV=${_iv}\nWEBMOAT_DEFAULT_FEED_HOST=${WEBMOAT_DEFAULT_FEED_HOST}\n")

function(_webmoat_hex_to_c_array hex out)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  set(${out} "${bytes}" PARENT_SCOPE)
endfunction()
_webmoat_hex_to_c_array("${_key}" WEBMOAT_FEED_KEY_BYTES)
_webmoat_hex_to_c_array("${_iv}" WEBMOAT_FEED_IV_BYTES)
set(WEBMOAT_GENERATED_DIR "${CMAKE_BINARY_DIR}/generated")
configure_file("${CMAKE_CURRENT_LIST_DIR}/build_settings.h.in"
               "${WEBMOAT_GENERATED_DIR}/webmoat_build_settings.h" @ONLY)

# The public keys: each file must be a PEM SubjectPublicKeyInfo of a P-256 key, whose DER
# form is a fixed 27-byte prefix (the algorithm and curve identifiers, the bit string
# header and the 0x04 of an uncompressed point), then the 64 bytes of X and Y.
# webmoat_feed_keys_header(FILES HEADER NAMESPACE) writes their raw points as the
# array kFeedPublicKeys of NAMESPACE into HEADER; the count goes to _feed_key_count.
function(webmoat_feed_keys_header files header namespace)
  set(_p256_spki_prefix "3059301306072a8648ce3d020106082a8648ce3d030107034200" "04")
  string(CONCAT _p256_spki_prefix ${_p256_spki_prefix})
  set(_feed_key_rows "")
  set(_feed_key_count 0)
  foreach(_pem IN LISTS files)
    get_filename_component(_pem "${_pem}" ABSOLUTE)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${_pem}")
    if(NOT EXISTS "${_pem}")
      message(FATAL_ERROR "WEBMOAT_FEED_PUBLIC_KEY: no such file: ${_pem}")
    endif()
    set(_der "${CMAKE_BINARY_DIR}/feed-public-key-${_feed_key_count}.der")
    execute_process(COMMAND openssl pkey -pubin -in "${_pem}" -outform DER -out "${_der}"
                    RESULT_VARIABLE _rc ERROR_VARIABLE _err OUTPUT_QUIET)
    if(NOT _rc EQUAL 0)
      message(FATAL_ERROR "WEBMOAT_FEED_PUBLIC_KEY: ${_pem} is not a PEM public key "
                          "(openssl pkey -pubin says: ${_err})")
    endif()
    file(READ "${_der}" _hex HEX)
    file(REMOVE "${_der}")
    string(LENGTH "${_hex}" _hex_length)
    string(SUBSTRING "${_hex}" 0 54 _head)
    if(NOT _hex_length EQUAL 182 OR NOT _head STREQUAL _p256_spki_prefix)
      message(FATAL_ERROR "WEBMOAT_FEED_PUBLIC_KEY: ${_pem} is a public key, but not an "
                          "uncompressed P-256 (prime256v1) one")
    endif()
    string(SUBSTRING "${_hex}" 54 128 _point)
    _webmoat_hex_to_c_array("${_point}" _bytes)
    string(APPEND _feed_key_rows "    {{${_bytes}}},  // ${_pem}\n")
    math(EXPR _feed_key_count "${_feed_key_count} + 1")
  endforeach()
  file(CONFIGURE OUTPUT "${header}" @ONLY CONTENT
"// Generated at configure time from PEM public key files: the raw P-256 points (X||Y)
// under which a feed statement's signature must verify. No keys: none is required.
#pragma once

#include <array>
#include <cstdint>

namespace @namespace@ {

inline constexpr std::array<std::array<std::uint8_t, 64>, @_feed_key_count@> kFeedPublicKeys = {{
@_feed_key_rows@}};

}  // namespace @namespace@
")
  set(_feed_key_count ${_feed_key_count} PARENT_SCOPE)
endfunction()

webmoat_feed_keys_header("${WEBMOAT_FEED_PUBLIC_KEY}" "${WEBMOAT_GENERATED_DIR}/webmoat_feed_keys.h" webmoat::build)
if(_feed_key_count GREATER 0)
  message(STATUS "webmoat: ${_feed_key_count} built-in feed public key(s); updates must be signed")
endif()
