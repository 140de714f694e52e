# What both cross toolchains share: mingw-w64's posix compilers and tools for
# WEBMOAT_TRIPLE and its sysroot for libraries and headers. Included by the toolchain
# file of each architecture once it has set WEBMOAT_TRIPLE.
find_program(CMAKE_C_COMPILER NAMES ${WEBMOAT_TRIPLE}-gcc-posix REQUIRED)
find_program(CMAKE_CXX_COMPILER NAMES ${WEBMOAT_TRIPLE}-g++-posix REQUIRED)
find_program(CMAKE_RC_COMPILER NAMES ${WEBMOAT_TRIPLE}-windres)
find_program(CMAKE_DLLTOOL NAMES ${WEBMOAT_TRIPLE}-dlltool)
find_program(CMAKE_OBJDUMP NAMES ${WEBMOAT_TRIPLE}-objdump)

set(CMAKE_FIND_ROOT_PATH /usr/${WEBMOAT_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

