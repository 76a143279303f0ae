# The GCC runtime DLLs ship beside every program of the cross build: C++
# exceptions cross the boundary of Quillrun.dll only with the shared runtime.
set(QUILLRUN_RUNTIME_DLLS "")
foreach(dll libgcc_s_dw2-1.dll libstdc++-6.dll libwinpthread-1.dll)
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${dll}
                    OUTPUT_VARIABLE path OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(NOT IS_ABSOLUTE "${path}" OR NOT EXISTS "${path}")
        find_file(path_found ${dll} PATHS /usr/i686-w64-mingw32/lib
                  /usr/lib/gcc/i686-w64-mingw32/12-posix NO_DEFAULT_PATH NO_CACHE)
        set(path "${path_found}")
    endif()
    if(NOT EXISTS "${path}")
        message(FATAL_ERROR "runtime DLL ${dll} not found")
    endif()
    list(APPEND QUILLRUN_RUNTIME_DLLS "${path}")
endforeach()
file(COPY ${QUILLRUN_RUNTIME_DLLS} DESTINATION ${CMAKE_RUNTIME_OUTPUT_DIRECTORY})
