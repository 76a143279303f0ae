# Which part of the installed tree each file belongs to, and, for the Debian
# packages (QUILLRUN_DEBIAN_PACKAGES), the package that carries each part:
#   runtime      the shared libraries            libquillrun<soversion>
#   development  headers, .so links, CMake and pkg-config files, examples
#                                                libquillrun-dev
#   tool         the quillrun tool and its man page   quillrun
#   python       the Python package              python3-quillrun
# A plain install, the tarball and the ZIPs hold every part, as one tree.
set(QUILLRUN_COMPONENTS runtime development tool python)
set(QUILLRUN_PACKAGE_runtime libquillrun${PROJECT_VERSION_MAJOR})
set(QUILLRUN_PACKAGE_development libquillrun-dev)
set(QUILLRUN_PACKAGE_tool quillrun)
set(QUILLRUN_PACKAGE_python python3-quillrun)

if(QUILLRUN_DEBIAN_PACKAGES AND NOT CMAKE_INSTALL_PREFIX STREQUAL "/usr")
    message(FATAL_ERROR "QUILLRUN_DEBIAN_PACKAGES installs into /usr (CMAKE_INSTALL_PREFIX is "
                        "${CMAKE_INSTALL_PREFIX})")
endif()

# quillrun_doc_dir(VAR COMPONENT): where the component's documents go. Each
# Debian package has a folder of its own under /usr/share/doc, with its
# copyright and changelog; one tree has one for all.
function(quillrun_doc_dir var component)
    if(QUILLRUN_DEBIAN_PACKAGES)
        set(${var} ${CMAKE_INSTALL_DATAROOTDIR}/doc/${QUILLRUN_PACKAGE_${component}} PARENT_SCOPE)
    else()
        set(${var} ${CMAKE_INSTALL_DATAROOTDIR}/doc/quillrun PARENT_SCOPE)
    endif()
endfunction()
