# webmoat_gtest_with_server(name SOURCES a.cpp ... [LIBS ...] [LABELS ...]
#                           [DRIVER_ARGS --publish 1=/abs/v1.txt ...])
# Like webmoat_gtest, but CTest runs the program while the scriptable HTTP test server
# listens: the driver (run_with_test_server.py) exports WEBMOAT_TEST_SERVER_PORT /
# WEBMOAT_TEST_SERVER_URL, and support/test_server.h (linked in) scripts the server from
# the test. DRIVER_ARGS go to the driver, e.g. --publish VERSION=TEXT to also run the
# reference feed server on those versions (WEBMOAT_FEED_SERVER_URL and friends).
include_guard(GLOBAL)

find_program(WEBMOAT_PYTHON3 python3 REQUIRED)
# Cached: include_guard(GLOBAL) skips this file in every later directory scope.
set(WEBMOAT_TEST_SERVER_DRIVER "${CMAKE_CURRENT_LIST_DIR}/run_with_test_server.py" CACHE INTERNAL "")

function(webmoat_gtest_with_server name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS;DRIVER_ARGS" ${ARGN})
  add_executable(${name} ${T_SOURCES} ${PROJECT_SOURCE_DIR}/tests/support/test_server.cpp)
  target_link_libraries(${name} PRIVATE webmoat_internal gtest gtest_main ${T_LIBS})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_link_options(${name} PRIVATE ${WEBMOAT_STATIC_LINK})
  add_test(NAME ${name}
           COMMAND ${WEBMOAT_PYTHON3} ${WEBMOAT_TEST_SERVER_DRIVER} ${T_DRIVER_ARGS} --
                   ${WEBMOAT_WINE_RUN} $<TARGET_FILE:${name}>)
  set_tests_properties(${name} PROPERTIES
    LABELS "${T_LABELS}"
    ENVIRONMENT "WEBMOAT_KEYS_FILE=${WEBMOAT_KEYS_FILE};WEBMOAT_SOURCE_DIR=${PROJECT_SOURCE_DIR};WEBMOAT_BINARY_DIR=${CMAKE_BINARY_DIR}")
endfunction()
