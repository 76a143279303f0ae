// The version the C interface and the library it ships with were built as.
// Both headers define the version macros, so a difference between them is a
// redefinition the compiler refuses; the build gives the project's version.
#include "quillrun_c.h"

#include <Quillrun.h>

static_assert(QUILLRUN_VERSION_NUMBER == QUILLRUN_PROJECT_VERSION_NUMBER,
              "the headers' version is the project's (CMakeLists.txt)");

extern "C" QUILLRUN_C_API unsigned long QUILLRUN_C_CALL quillrun_version(void) {
    return QUILLRUN_VERSION_NUMBER;
}
