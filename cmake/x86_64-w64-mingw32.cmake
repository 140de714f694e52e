# Cross toolchain: 64-bit Windows (PE32+, x86-64) with mingw-w64's posix thread model.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(WEBMOAT_TRIPLE x86_64-w64-mingw32)
include("${CMAKE_CURRENT_LIST_DIR}/mingw-w64-toolchain.cmake")

# Test programs run under Wine, in the project's own 64-bit prefix.
get_filename_component(_webmoat_root "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)
set(CMAKE_CROSSCOMPILING_EMULATOR "env;WEBMOAT_ARCH=x64;${_webmoat_root}/scripts/wine-env.sh;run")
