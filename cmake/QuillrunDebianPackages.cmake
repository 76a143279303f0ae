# Debian's packages, split as Debian splits a library (the packages and their
# parts are named in cmake/QuillrunComponents.cmake): a host's server needs
# only the libraries, a build of a host the development package, a shell the
# tool, a Python program the Python package.
set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL ${QUILLRUN_COMPONENTS})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
foreach(component ${QUILLRUN_COMPONENTS})
    string(TOUPPER ${component} upper)
    set(CPACK_DEBIAN_${upper}_PACKAGE_NAME ${QUILLRUN_PACKAGE_${component}})
endforeach()

# Depends from what the binaries link (dpkg-shlibdeps), and a shlibs file for
# packages built against ours: a program built with this version runs on any
# later library of the same soname. dpkg runs ldconfig once after all
# packages of a run, for the trigger; CPack's own ldconfig calls are taken
# out again.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/cmake/debian/triggers)
set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/debian/TriggerOnly.cmake)
# What ${shlibs:Depends} gives a package built against ours. dpkg-shlibdeps
# finds no package of our libraries on the build machine, so the tool's
# dependency on them is written here, as the shlibs file says it.
set(runtime_dependency
    "${QUILLRUN_PACKAGE_runtime} (${CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY} ${PROJECT_VERSION})")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_LIBRARY_OUTPUT_DIRECTORY})

# The development files go with exactly the libraries of their version.
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
set(CPACK_COMPONENT_DEVELOPMENT_DEPENDS runtime)

set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_TOOL_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_TOOL_PACKAGE_DEPENDS ${runtime_dependency})
# Pure Python, which loads the C interface's library through the system's
# loader (ctypes): any architecture's Python with the library of its own.
set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
set(CPACK_DEBIAN_PYTHON_PACKAGE_ARCHITECTURE all)
set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS "python3:any (>= 3.8~), ${runtime_dependency}")
# Byte-compiled where Debian's Python packages are, and those files removed
# again before the package's own.
set(CPACK_DEBIAN_PYTHON_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/cmake/debian/python3/postinst
                                              ${PROJECT_SOURCE_DIR}/cmake/debian/python3/prerm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

# In lines that fit Debian's control file: each package's synopsis, then
# its text, as CPack formats it for the control file (it would put the one
# summary of all before the synopsis).
unset(CPACK_PACKAGE_DESCRIPTION_SUMMARY)
set(about_pipes
    "Quillrun is a C++ library through which a host process exchanges whole"
    "messages with another process over Windows named pipes. On Linux it runs"
    "on its own implementation of the Win32 named-pipe calls.")
string(JOIN "\n" CPACK_COMPONENT_RUNTIME_DESCRIPTION
    "whole messages between two processes over named pipes"
    ${about_pipes}
    ""
    "This package holds the shared libraries: the C++ library, the platform"
    "layer it runs on, and the C interface (QuillrunC) for hosts of any"
    "toolchain or language.")
string(JOIN "\n" CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION
    "whole messages over named pipes - development files"
    ${about_pipes}
    ""
    "This package holds what a host's build needs: the C++ and C headers, the"
    "links to the shared libraries, the CMake package (find_package(Quillrun))"
    "and the pkg-config files quillrun and quillrun-c, and examples of a"
    "server and a client with the CMakeLists.txt that builds them.")
string(JOIN "\n" CPACK_COMPONENT_TOOL_DESCRIPTION
    "command-line tool for whole messages over named pipes"
    ${about_pipes}
    ""
    "This package holds the quillrun tool, which serves a pipe, sends"
    "messages to one, receives from one and measures round trips, with its"
    "manual page.")
string(JOIN "\n" CPACK_COMPONENT_PYTHON_DESCRIPTION
    "Python 3 interface to whole messages over named pipes"
    ${about_pipes}
    ""
    "This package holds the Python 3 package quillrun, which loads the C"
    "interface's shared library through the system's loader.")
