# Cross-compiles for 64-bit Windows with Debian's mingw-w64 (x86_64).
set(talmoro_mingw_triple x86_64-w64-mingw32)
set(talmoro_mingw_processor AMD64)
set(talmoro_wine_arch win64)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)
