# Compiler settings for our own targets. Third-party code (GoogleTest,
# Google Benchmark) is built without them.

if(QUILLRUN_SANITIZE)
    add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer
                        -fno-sanitize-recover=undefined)
    add_link_options(-fsanitize=address,undefined)
endif()
if(QUILLRUN_TSAN)
    add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
    add_link_options(-fsanitize=thread)
endif()

# What differs by system lives in a folder named for it, beside the code that
# uses it: linux/ or windows/.
if(WIN32)
    set(QUILLRUN_PLATFORM windows)
else()
    set(QUILLRUN_PLATFORM linux)
endif()

# libFuzzer's coverage and the same sanitizers on every target; the fuzz
# programs link libFuzzer itself.
if(QUILLRUN_FUZZ)
    add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
                        -fno-sanitize-recover=undefined)
    add_link_options(-fsanitize=address,undefined)
endif()

# Scales every bounded wait in the tests; Wine and the sanitizers are slower.
set(QUILLRUN_TIMEOUT_SCALE 1)
if(WIN32 OR QUILLRUN_SANITIZE OR QUILLRUN_TSAN)
    set(QUILLRUN_TIMEOUT_SCALE 3)
endif()

function(quillrun_warnings target)
    target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow -Wconversion
                                             -Wsign-conversion
                                             $<$<COMPILE_LANGUAGE:CXX>:-Wnon-virtual-dtor
                                             -Wold-style-cast> -Werror)
endfunction()
