# The Python package as a wheel, which every archive carries: pip installs a
# wheel with nothing but itself, in a fresh venv and without a network. Made
# from a copy of bindings/python in the build tree, so that setuptools leaves
# its build/ and egg-info there and nothing in the sources. On Linux it is
# pure Python and loads the installed libquillrun_c.so (Debian's package holds
# it unpacked, see below); for Windows it holds
# QuillrunC.dll with the DLLs it needs beside the package, so that ctypes
# finds them all there, and is tagged for that width.
find_program(QUILLRUN_PYTHON NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH REQUIRED)

set(python_source ${PROJECT_SOURCE_DIR}/bindings/python)
set(wheel_stage ${PROJECT_BINARY_DIR}/python/stage)
set(wheel_dir ${PROJECT_BINARY_DIR}/python/wheel)
file(GLOB python_modules CONFIGURE_DEPENDS ${python_source}/quillrun/*.py)
set(python_files ${python_modules} ${python_source}/quillrun/py.typed
                 ${python_source}/pyproject.toml ${python_source}/README.md)

if(WIN32)
    if(CMAKE_SIZEOF_VOID_P EQUAL 8)
        set(wheel_platform win_amd64)
    else()
        set(wheel_platform win32)
    endif()
    set(wheel_options --config-settings=--build-option=--plat-name=${wheel_platform})
    set(wheel_dlls $<TARGET_FILE:QuillrunC> $<TARGET_FILE:Quillrun> ${QUILLRUN_RUNTIME_DLLS})
    set(staged_dlls ${wheel_stage}/quillrun/$<TARGET_FILE_NAME:QuillrunC>
                    ${wheel_stage}/quillrun/$<TARGET_FILE_NAME:Quillrun>)
    foreach(path ${QUILLRUN_RUNTIME_DLLS})
        get_filename_component(dll ${path} NAME)
        list(APPEND staged_dlls ${wheel_stage}/quillrun/${dll})
    endforeach()
    # Debian's runtime DLLs carry their debug information; the wheel does not.
    set(stage_dlls COMMAND ${CMAKE_COMMAND} -E copy ${wheel_dlls} ${wheel_stage}/quillrun
                   COMMAND ${CMAKE_STRIP} --strip-debug ${staged_dlls})
    set(wheel_depends QuillrunC Quillrun)
else()
    set(wheel_platform any)
    set(wheel_options "")
    set(stage_dlls "")
    set(wheel_depends "")
endif()

set(QUILLRUN_WHEEL ${wheel_dir}/quillrun-${PROJECT_VERSION}-py3-none-${wheel_platform}.whl)
add_custom_command(
    OUTPUT ${QUILLRUN_WHEEL}
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${wheel_stage} ${wheel_dir}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${wheel_stage}/quillrun
    COMMAND ${CMAKE_COMMAND} -E copy ${python_modules} ${python_source}/quillrun/py.typed
            ${wheel_stage}/quillrun
    COMMAND ${CMAKE_COMMAND} -E copy ${python_source}/pyproject.toml ${python_source}/README.md
            ${wheel_stage}
    ${stage_dlls}
    COMMAND ${QUILLRUN_PYTHON} -m pip wheel --no-build-isolation --no-index --no-deps
            --no-cache-dir --disable-pip-version-check --quiet ${wheel_options}
            --wheel-dir ${wheel_dir} ${wheel_stage}
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${wheel_stage}
    DEPENDS ${python_files} ${wheel_depends}
    COMMENT "Building the Python wheel ${QUILLRUN_WHEEL}"
    VERBATIM)
add_custom_target(quillrun_wheel ALL DEPENDS ${QUILLRUN_WHEEL})

# Debian's development package carries the wheel too, for a venv of its own.
if(WIN32)
    install(FILES ${QUILLRUN_WHEEL} DESTINATION python COMPONENT development)
else()
    install(FILES ${QUILLRUN_WHEEL} DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/quillrun/python
            COMPONENT development)
endif()
if(QUILLRUN_DEBIAN_PACKAGES)
    # Debian's Python package holds the wheel unpacked where the system's
    # Python looks, and dpkg owns its files: the wheel's RECORD, by which pip
    # would remove them, is left out.
    set(unpacked ${PROJECT_BINARY_DIR}/python/dist-packages)
    set(dist_info ${unpacked}/quillrun-${PROJECT_VERSION}.dist-info)
    add_custom_command(
        OUTPUT ${dist_info}/METADATA
        COMMAND ${CMAKE_COMMAND} -E rm -rf ${unpacked}
        COMMAND ${CMAKE_COMMAND} -E make_directory ${unpacked}
        COMMAND ${CMAKE_COMMAND} -E chdir ${unpacked} ${CMAKE_COMMAND} -E tar xf ${QUILLRUN_WHEEL}
        COMMAND ${CMAKE_COMMAND} -E rm -f ${dist_info}/RECORD
        DEPENDS ${QUILLRUN_WHEEL}
        COMMENT "Unpacking the Python wheel for Debian's package"
        VERBATIM)
    add_custom_target(quillrun_python_tree ALL DEPENDS ${dist_info}/METADATA)
    install(DIRECTORY ${unpacked}/ DESTINATION lib/python3/dist-packages COMPONENT python)
endif()
