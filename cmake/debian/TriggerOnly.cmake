# A CPack script run after the Debian packages are made: the runtime
# package's postinst and postrm, which CPack writes to call ldconfig, are
# taken out, for its ldconfig trigger does that once after all packages of a
# dpkg run (the calls are what lintian's maintscript-calls-ldconfig flags).
# Anything else in those scripts stops the build.
foreach(package ${CPACK_PACKAGE_FILES})
    get_filename_component(name ${package} NAME)
    if(NOT name MATCHES "^libquillrun[0-9]+_.*\\.deb$")
        continue()
    endif()
    set(tree ${package}.tree)
    file(REMOVE_RECURSE ${tree})
    execute_process(COMMAND dpkg-deb --raw-extract ${package} ${tree} COMMAND_ERROR_IS_FATAL ANY)
    foreach(script postinst postrm)
        file(READ ${tree}/DEBIAN/${script} text)
        if(NOT text MATCHES "^#!/bin/sh\n+set -e\n+if \\[ \"\\$1\" = \"[a-z]+\" \\]; then\n\tldconfig\nfi\n*$")
            message(FATAL_ERROR "${name}: ${script} does more than call ldconfig:\n${text}")
        endif()
        file(REMOVE ${tree}/DEBIAN/${script})
    endforeach()
    execute_process(COMMAND dpkg-deb --root-owner-group -Zgzip --build ${tree} ${package}
                    OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
    file(REMOVE_RECURSE ${tree})
endforeach()
