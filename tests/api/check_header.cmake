# cmake -DCOMPILER=CC -DHEADER_DIR=DIR -DWORK=DIR -P check_header.cmake: compiles a C
# host that includes webmoat.h and calls its inline function, once per C dialect.
file(MAKE_DIRECTORY "${WORK}")
file(WRITE "${WORK}/host.c" "#include <webmoat.h>\nint main(void) { return webmoat_result_text(WEBMOAT_OK)[0] != 'o'; }\n")
file(WRITE "${WORK}/unused.c" "#include <webmoat.h>\nint unused_host(void) { return 0; }\n")
foreach(standard c89 c99 c11)
  foreach(source host.c unused.c)
    execute_process(COMMAND "${COMPILER}" -std=${standard} -pedantic-errors -Wall -Wextra -Werror
                            -I "${HEADER_DIR}" -c "${WORK}/${source}" -o "${WORK}/${standard}.o"
                    RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
    if(NOT status EQUAL 0)
      message(FATAL_ERROR "webmoat.h does not compile as ${standard} (${source}):\n${out}")
    endif()
  endforeach()
  message(STATUS "webmoat.h compiles as ${standard}")
endforeach()
