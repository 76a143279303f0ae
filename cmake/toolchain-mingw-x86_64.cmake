# Cross build of Quillrun.dll for 64-bit Windows; programs run under Wine's
# 64-bit loader, in a prefix that can run them.
set(QUILLRUN_MINGW_PROCESSOR x86_64)
include(${CMAKE_CURRENT_LIST_DIR}/toolchain-mingw.cmake)
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/wine-run.sh --win64)
