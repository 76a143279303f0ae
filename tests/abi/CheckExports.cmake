# Fails unless DLL is a 32-bit PE for i386 whose export table names exactly
# ClientPipeNew, PipeDelete and ServerPipeNew, undecorated.
# Usage: cmake -DOBJDUMP=<objdump> -DDLL=<Quillrun.dll> -P CheckExports.cmake
execute_process(COMMAND ${OBJDUMP} -p ${DLL} OUTPUT_VARIABLE dump RESULT_VARIABLE status)
if(NOT status EQUAL 0)
    message(FATAL_ERROR "${OBJDUMP} -p ${DLL} failed: ${status}")
endif()

if(NOT dump MATCHES "file format pei-i386")
    message(FATAL_ERROR "${DLL} is not a PE file for i386")
endif()
if(NOT dump MATCHES "\nMagic[\t ]+010b")
    message(FATAL_ERROR "${DLL} is not a 32-bit PE (PE32 magic 010b)")
endif()

# The names follow "[Ordinal/Name Pointer] Table", one "[ n] Name" a line,
# up to the next empty line.
string(FIND "${dump}" "[Ordinal/Name Pointer] Table\n" start)
if(start LESS 0)
    message(FATAL_ERROR "${DLL} has no export name table")
endif()
math(EXPR start "${start} + 29")
string(SUBSTRING "${dump}" ${start} -1 rest)
string(FIND "${rest}" "\n\n" end)
string(SUBSTRING "${rest}" 0 ${end} table)
string(REPLACE "\n" ";" lines "${table}")
set(names "")
foreach(line IN LISTS lines)
    if(NOT line MATCHES "^[\t ]*\\[ *[0-9]+\\] (.*)$")
        message(FATAL_ERROR "unexpected line in the export name table: ${line}")
    endif()
    list(APPEND names "${CMAKE_MATCH_1}")
endforeach()
list(SORT names)

set(expected ClientPipeNew PipeDelete ServerPipeNew)
if(NOT names STREQUAL expected)
    message(FATAL_ERROR "${DLL} exports [${names}], expected exactly [${expected}]")
endif()
message(STATUS "exports: ${names}")
