# What `cmake --install` puts in a prefix: the library and its C interface,
# the tool, the public headers, and the CMake package (and on Linux the
# pkg-config files) through which a host finds them. Tests, benchmarks and
# third-party code install nothing.
include(CMakePackageConfigHelpers)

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
    # beside it, the tool finds both from its own folder.
    file(RELATIVE_PATH lib_from_bin ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBDIR})
    set_target_properties(Quillrun QuillrunC PROPERTIES INSTALL_RPATH "$ORIGIN")
    set_target_properties(quillrun PROPERTIES INSTALL_RPATH "$ORIGIN/${lib_from_bin}")
endif()

install(TARGETS ${library_targets} EXPORT QuillrunTargets)
install(TARGETS quillrun)
install(FILES ${PROJECT_SOURCE_DIR}/Quillrun/include/Quillrun.h
              ${PROJECT_SOURCE_DIR}/bindings/c/include/quillrun_c.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
if(WIN32)
    # Beside the DLL: a host shares this runtime with it (see the README).
    # Debian's copies carry their debug information (most of libstdc++'s
    # 21 MB); a stripped install, as the archive is, leaves it out.
    install(FILES ${QUILLRUN_RUNTIME_DLLS} DESTINATION ${CMAKE_INSTALL_BINDIR})
    foreach(path ${QUILLRUN_RUNTIME_DLLS})
        get_filename_component(dll ${path} NAME)
        list(APPEND QUILLRUN_RUNTIME_DLL_NAMES ${dll})
        install(CODE "if(CMAKE_INSTALL_DO_STRIP)
            execute_process(COMMAND \"${CMAKE_STRIP}\" --strip-debug
                \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/${dll}\"
                COMMAND_ERROR_IS_FATAL ANY)
        endif()")
    endforeach()
    install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION .)
else()
    # Quillrun.h takes the Win32 types from the layer.
    install(FILES ${PROJECT_SOURCE_DIR}/Quillrun/platform/linux/include/quillrun/win32_types.h
            DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/quillrun)
    install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/quillrun)
endif()

# The CMake package. On Windows it also names the DLLs a host's program needs
# in its own folder.
set(QUILLRUN_PACKAGE_DLLS "")
if(WIN32)
    set(QUILLRUN_PACKAGE_DLLS Quillrun${CMAKE_SHARED_LIBRARY_SUFFIX}
        QuillrunC${CMAKE_SHARED_LIBRARY_SUFFIX} ${QUILLRUN_RUNTIME_DLL_NAMES})
endif()
install(EXPORT QuillrunTargets NAMESPACE Quillrun:: DESTINATION ${QUILLRUN_PACKAGE_DIR})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/QuillrunConfig.cmake.in
                              ${PROJECT_BINARY_DIR}/package/QuillrunConfig.cmake
                              INSTALL_DESTINATION ${QUILLRUN_PACKAGE_DIR}
                              PATH_VARS CMAKE_INSTALL_BINDIR)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/package/QuillrunConfigVersion.cmake
                                 COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/package/QuillrunConfig.cmake
              ${PROJECT_BINARY_DIR}/package/QuillrunConfigVersion.cmake
        DESTINATION ${QUILLRUN_PACKAGE_DIR})

# pkg-config, relative to where the file lies, so that any prefix works.
if(NOT WIN32)
    file(RELATIVE_PATH QUILLRUN_PC_PREFIX ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig
         ${CMAKE_INSTALL_PREFIX})
    foreach(pc quillrun quillrun-c)
        configure_file(${PROJECT_SOURCE_DIR}/cmake/${pc}.pc.in
                       ${PROJECT_BINARY_DIR}/package/${pc}.pc @ONLY)
        install(FILES ${PROJECT_BINARY_DIR}/package/${pc}.pc
                DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
    endforeach()
endif()
