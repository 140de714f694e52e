# Test keys for the signed-feed tests, made once per build folder with openssl and never
# part of the source tree: test-feed-keys/NAME.key (PEM, readable by its owner only) and
# NAME.pub, and NAME.cng, the hex of X||Y||d that a test program imports into CNG to sign
# with. A and B are built into webmoat_keyed.dll (webmoat_test_feed_keys.h); C is a key
# no client knows.
set(WEBMOAT_TEST_FEED_KEYS_DIR "${CMAKE_BINARY_DIR}/test-feed-keys")
file(MAKE_DIRECTORY "${WEBMOAT_TEST_FEED_KEYS_DIR}")
foreach(_name a b c)
  set(_key "${WEBMOAT_TEST_FEED_KEYS_DIR}/${_name}.key")
  if(NOT EXISTS "${_key}" OR NOT EXISTS "${WEBMOAT_TEST_FEED_KEYS_DIR}/${_name}.cng")
    execute_process(COMMAND sh -c "umask 077 && openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out '${_key}'"
                    RESULT_VARIABLE _rc ERROR_QUIET)
    execute_process(COMMAND openssl pkey -in "${_key}" -pubout -out "${WEBMOAT_TEST_FEED_KEYS_DIR}/${_name}.pub"
                    RESULT_VARIABLE _rc2 ERROR_QUIET)
    # SEC1 DER of a P-256 key: 30 77 02 01 01 04 20, d (32 bytes), then the curve, then
    # the uncompressed point, whose last 64 bytes are X and Y.
    set(_der "${WEBMOAT_TEST_FEED_KEYS_DIR}/${_name}.der")
    execute_process(COMMAND openssl ec -in "${_key}" -outform DER -out "${_der}" RESULT_VARIABLE _rc3 ERROR_QUIET)
    if(NOT _rc EQUAL 0 OR NOT _rc2 EQUAL 0 OR NOT _rc3 EQUAL 0)
      message(FATAL_ERROR "openssl could not make the test feed key ${_key}")
    endif()
    file(READ "${_der}" _hex HEX)
    file(REMOVE "${_der}")
    string(LENGTH "${_hex}" _length)
    string(SUBSTRING "${_hex}" 0 14 _head)
    if(NOT _length EQUAL 242 OR NOT _head STREQUAL "30770201010420")
      message(FATAL_ERROR "unexpected DER form of the test feed key ${_key}")
    endif()
    string(SUBSTRING "${_hex}" 14 64 _d)
    string(SUBSTRING "${_hex}" 114 128 _point)
    file(WRITE "${WEBMOAT_TEST_FEED_KEYS_DIR}/${_name}.cng" "${_point}${_d}\n")
  endif()
endforeach()
webmoat_feed_keys_header("${WEBMOAT_TEST_FEED_KEYS_DIR}/a.pub;${WEBMOAT_TEST_FEED_KEYS_DIR}/b.pub"
                         "${WEBMOAT_GENERATED_DIR}/webmoat_test_feed_keys.h" webmoat::test_build)
