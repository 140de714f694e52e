# libbz2 for the target, built from Debian's bzip2 source package (fetched by the
# setup into third_party/bzip2, never committed).
set(WEBMOAT_BZIP2_DIR "${PROJECT_SOURCE_DIR}/third_party/bzip2" CACHE PATH "bzip2 source folder")
if(NOT EXISTS "${WEBMOAT_BZIP2_DIR}/bzlib.h")
  message(FATAL_ERROR "bzip2 source missing in ${WEBMOAT_BZIP2_DIR}: run scripts/setup.sh")
endif()
add_library(bz2 STATIC
  ${WEBMOAT_BZIP2_DIR}/blocksort.c ${WEBMOAT_BZIP2_DIR}/huffman.c ${WEBMOAT_BZIP2_DIR}/crctable.c
  ${WEBMOAT_BZIP2_DIR}/randtable.c ${WEBMOAT_BZIP2_DIR}/compress.c
  ${WEBMOAT_BZIP2_DIR}/decompress.c ${WEBMOAT_BZIP2_DIR}/bzlib.c)
target_include_directories(bz2 SYSTEM PUBLIC ${WEBMOAT_BZIP2_DIR})
target_compile_definitions(bz2 PRIVATE _FILE_OFFSET_BITS=64)
target_compile_options(bz2 PRIVATE -O2 -w)
