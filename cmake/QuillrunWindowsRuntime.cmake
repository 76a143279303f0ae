# The GCC runtime DLLs ship beside every program of the cross build: C++
# exceptions cross the boundary of Quillrun.dll only with the shared runtime.
# GCC's own DLL is named for how it unwinds: DWARF on i686, SEH on x86-64.
if(CMAKE_SIZEOF_VOID_P EQUAL 8)
    set(gcc_runtime libgcc_s_seh-1.dll)
else()
    set(gcc_runtime libgcc_s_dw2-1.dll)
endif()
set(triplet ${CMAKE_SYSTEM_PROCESSOR}-w64-mingw32)
set(QUILLRUN_RUNTIME_DLLS "")
foreach(dll ${gcc_runtime} libstdc++-6.dll libwinpthread-1.dll)
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${dll}
                    OUTPUT_VARIABLE path OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(NOT IS_ABSOLUTE "${path}" OR NOT EXISTS "${path}")
        find_file(path_found ${dll} PATHS /usr/${triplet}/lib
                  /usr/lib/gcc/${triplet}/12-posix NO_DEFAULT_PATH NO_CACHE)
        set(path "${path_found}")
    endif()
    if(NOT EXISTS "${path}")
        message(FATAL_ERROR "runtime DLL ${dll} not found")
    endif()
    list(APPEND QUILLRUN_RUNTIME_DLLS "${path}")
endforeach()
file(COPY ${QUILLRUN_RUNTIME_DLLS} DESTINATION ${CMAKE_RUNTIME_OUTPUT_DIRECTORY})
