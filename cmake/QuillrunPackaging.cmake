# The release archives of the installed tree (scripts/package.sh makes them):
# a ZIP for Windows, a tarball for Linux, and from a build for /usr Debian's
# packages (cmake/QuillrunDebianPackages.cmake).
set(CPACK_PACKAGE_NAME quillrun)
set(CPACK_PACKAGE_VENDOR Quillrun)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Whole messages between two processes over named pipes")
# In lines that fit Debian's control file.
string(JOIN "\n" CPACK_PACKAGE_DESCRIPTION
    "A C++ library through which a host process exchanges whole messages with"
    "another process over Windows named pipes, with its C interface (QuillrunC)"
    "for hosts of any toolchain or language, the quillrun tool, the headers,"
    "examples and the CMake and pkg-config files to build a host. On Linux it"
    "runs on its own implementation of the Win32 named-pipe calls.")
set(CPACK_PACKAGE_CONTACT "Quillrun developers <dev@quillrun.invalid>")
set(CPACK_VERBATIM_VARIABLES ON)
set(CPACK_STRIP_FILES ON)
if(WIN32)
    set(CPACK_GENERATOR ZIP)
    # The archive is named for the hosts that can load its DLL.
    if(CMAKE_SIZEOF_VOID_P EQUAL 8)
        set(CPACK_SYSTEM_NAME win64)
    else()
        set(CPACK_SYSTEM_NAME win32)
    endif()
elseif(QUILLRUN_DEBIAN_PACKAGES)
    include(${PROJECT_SOURCE_DIR}/cmake/QuillrunDebianPackages.cmake)
else()
    set(CPACK_GENERATOR TGZ)
    set(CPACK_SYSTEM_NAME linux-${CMAKE_SYSTEM_PROCESSOR})
endif()
include(CPack)
