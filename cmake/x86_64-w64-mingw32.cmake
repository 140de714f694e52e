# Cross toolchain: 64-bit Windows (PE32+, x86-64) with mingw-w64's posix thread model.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(WEBMOAT_TRIPLE x86_64-w64-mingw32)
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

# Test programs run under Wine, in the project's own 64-bit prefix.
get_filename_component(_webmoat_root "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)
set(CMAKE_CROSSCOMPILING_EMULATOR "env;WEBMOAT_ARCH=x64;${_webmoat_root}/scripts/wine-env.sh;run")
