# Cross toolchain: 32-bit Windows (PE32, i386) with mingw-w64's posix thread model.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(WEBMOAT_TRIPLE i686-w64-mingw32)
include("${CMAKE_CURRENT_LIST_DIR}/mingw-w64-toolchain.cmake")

# Test programs run under Wine, in the project's own prefix.
get_filename_component(_webmoat_root "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)
set(CMAKE_CROSSCOMPILING_EMULATOR "${_webmoat_root}/scripts/wine-env.sh;run")
