# What `cmake --install` puts in a prefix: the library and its C interface,
# the tool, the public headers, and the CMake package (and on Linux the
# pkg-config files) through which a host finds them. Tests, benchmarks and
# third-party code install nothing.
include(CMakePackageConfigHelpers)

# /usr, where Debian's conventions hold: GNUInstallDirs has chosen the
# multiarch library folder, and pkg-config must see /usr/include as such.
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
    set(QUILLRUN_SYSTEM_PREFIX ON)
else()
    set(QUILLRUN_SYSTEM_PREFIX OFF)
endif()
quillrun_doc_dir(QUILLRUN_DEV_DOC_DIR development)

set(QUILLRUN_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Quillrun)

if(WIN32)
    set(library_targets Quillrun QuillrunC)
else()
    # The layer is shipped with the library and versioned with it.
    set(library_targets Quillrun QuillrunC quillrun_platform)
    set_target_properties(Quillrun QuillrunC quillrun_platform
        PROPERTIES VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR})
    set_target_properties(quillrun_platform PROPERTIES EXPORT_NAME platform)
    # Relocatable, for the tarball and any prefix: the library finds the layer
    # beside it, the tool finds both from its own folder. Installed into the
    # system (the Debian package) they need no search path of their own.
    if(NOT QUILLRUN_SYSTEM_PREFIX)
        file(RELATIVE_PATH lib_from_bin ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBDIR})
        set_target_properties(Quillrun QuillrunC PROPERTIES INSTALL_RPATH "$ORIGIN")
        set_target_properties(quillrun PROPERTIES INSTALL_RPATH "$ORIGIN/${lib_from_bin}")
    endif()
endif()

install(TARGETS ${library_targets} EXPORT QuillrunTargets
        RUNTIME COMPONENT runtime LIBRARY COMPONENT runtime NAMELINK_COMPONENT development
        ARCHIVE COMPONENT development)
install(TARGETS quillrun COMPONENT tool)
# The interface, and the header-only owners of what it hands out.
install(FILES ${PROJECT_SOURCE_DIR}/Quillrun/include/Quillrun.h
              ${PROJECT_SOURCE_DIR}/Quillrun/include/QuillrunOwned.h
              ${PROJECT_SOURCE_DIR}/Quillrun/include/QuillrunFrames.h
              ${PROJECT_SOURCE_DIR}/bindings/c/include/quillrun_c.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT development)
# A server and a client to start from, with the CMakeLists.txt that builds
# them against the installed package.
if(WIN32)
    set(QUILLRUN_EXAMPLES_DIR examples)
else()
    set(QUILLRUN_EXAMPLES_DIR ${QUILLRUN_DEV_DOC_DIR}/examples)
endif()
install(DIRECTORY ${PROJECT_SOURCE_DIR}/examples/ DESTINATION ${QUILLRUN_EXAMPLES_DIR}
        COMPONENT development)
if(WIN32)
    # Beside the DLL: a host shares this runtime with it (see the README).
    # Debian's copies carry their debug information (most of libstdc++'s
    # 21 MB); a stripped install, as the archive is, leaves it out.
    install(FILES ${QUILLRUN_RUNTIME_DLLS} DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
    foreach(path ${QUILLRUN_RUNTIME_DLLS})
        get_filename_component(dll ${path} NAME)
        list(APPEND QUILLRUN_RUNTIME_DLL_NAMES ${dll})
        install(CODE "if(CMAKE_INSTALL_DO_STRIP)
            execute_process(COMMAND \"${CMAKE_STRIP}\" --strip-debug
                \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/${dll}\"
                COMMAND_ERROR_IS_FATAL ANY)
        endif()" COMPONENT runtime)
    endforeach()
    install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION . COMPONENT development)
    # The cross toolchain a host's build needs, where the README names it.
    install(FILES ${PROJECT_SOURCE_DIR}/cmake/toolchain-mingw-${CMAKE_SYSTEM_PROCESSOR}.cmake
                  ${PROJECT_SOURCE_DIR}/cmake/toolchain-mingw.cmake
            DESTINATION cmake COMPONENT development)
    install(PROGRAMS ${PROJECT_SOURCE_DIR}/cmake/wine-run.sh DESTINATION cmake COMPONENT development)
else()
    # Quillrun.h takes from the layer what <windows.h> gives a Windows host:
    # the types, the error codes, and the calls that cancel a blocked call.
    install(DIRECTORY ${PROJECT_SOURCE_DIR}/Quillrun/platform/linux/include/quillrun
            DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT development)
endif()

# The CMake package. On Windows it also names the DLLs a host's program needs
# in its own folder.
set(QUILLRUN_PACKAGE_DLLS "")
if(WIN32)
    set(QUILLRUN_PACKAGE_DLLS Quillrun${CMAKE_SHARED_LIBRARY_SUFFIX}
        QuillrunC${CMAKE_SHARED_LIBRARY_SUFFIX} ${QUILLRUN_RUNTIME_DLL_NAMES})
endif()
install(EXPORT QuillrunTargets NAMESPACE Quillrun:: DESTINATION ${QUILLRUN_PACKAGE_DIR}
        COMPONENT development)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/QuillrunConfig.cmake.in
                              ${PROJECT_BINARY_DIR}/package/QuillrunConfig.cmake
                              INSTALL_DESTINATION ${QUILLRUN_PACKAGE_DIR}
                              PATH_VARS CMAKE_INSTALL_BINDIR)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/package/QuillrunConfigVersion.cmake
                                 COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/package/QuillrunConfig.cmake
              ${PROJECT_BINARY_DIR}/package/QuillrunConfigVersion.cmake
        DESTINATION ${QUILLRUN_PACKAGE_DIR} COMPONENT development)

# pkg-config, relative to where the file lies, so that any prefix works; in
# the system, /usr itself, whose include folder pkg-config then leaves out.
if(NOT WIN32)
    if(QUILLRUN_SYSTEM_PREFIX)
        set(QUILLRUN_PC_PREFIX ${CMAKE_INSTALL_PREFIX})
    else()
        file(RELATIVE_PATH pc_to_prefix ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig
             ${CMAKE_INSTALL_PREFIX})
        set(QUILLRUN_PC_PREFIX "\${pcfiledir}/${pc_to_prefix}")
    endif()
    foreach(pc quillrun quillrun-c)
        configure_file(${PROJECT_SOURCE_DIR}/cmake/${pc}.pc.in
                       ${PROJECT_BINARY_DIR}/package/${pc}.pc @ONLY)
        install(FILES ${PROJECT_BINARY_DIR}/package/${pc}.pc
                DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT development)
    endforeach()
endif()

# The README, the copyright and Debian's changelog (compressed as its policy
# wants): in one tree once, and in each Debian package's own folder the
# copyright and the changelog, with the README for the library's and the
# tool's users. The changelog is made by the default build, as everything
# installed is, so that `cmake --install` works after a plain build.
if(NOT WIN32)
    configure_file(${PROJECT_SOURCE_DIR}/cmake/debian/changelog.in
                   ${PROJECT_BINARY_DIR}/package/changelog @ONLY)
    add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/package/changelog.gz
        COMMAND gzip -9nc ${PROJECT_BINARY_DIR}/package/changelog
                > ${PROJECT_BINARY_DIR}/package/changelog.gz
        DEPENDS ${PROJECT_BINARY_DIR}/package/changelog)
    add_custom_target(quillrun_changelog ALL DEPENDS ${PROJECT_BINARY_DIR}/package/changelog.gz)
    if(QUILLRUN_DEBIAN_PACKAGES)
        set(doc_components ${QUILLRUN_COMPONENTS})
    else()
        set(doc_components development)
    endif()
    foreach(component ${doc_components})
        quillrun_doc_dir(doc_dir ${component})
        install(FILES ${PROJECT_SOURCE_DIR}/cmake/debian/copyright
                      ${PROJECT_BINARY_DIR}/package/changelog.gz
                DESTINATION ${doc_dir} COMPONENT ${component})
        if(component STREQUAL development OR component STREQUAL tool)
            install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${doc_dir} COMPONENT ${component})
        endif()
    endforeach()
endif()

# Everything the archives hold, for scripts/package.sh to build.
add_custom_target(quillrun_installed)
add_dependencies(quillrun_installed ${library_targets} quillrun)
foreach(target quillrun_man quillrun_changelog quillrun_wheel quillrun_python_tree)
    if(TARGET ${target})
        add_dependencies(quillrun_installed ${target})
    endif()
endforeach()
