# Cross-compiles for 32-bit Windows with Debian's mingw-w64 (i686).
set(talmoro_mingw_triple i686-w64-mingw32)
set(talmoro_mingw_processor x86)
set(talmoro_wine_arch win32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)
