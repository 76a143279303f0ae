#include "Quillrun.h"

extern "C" QUILLRUN_API void QUILLRUN_CALL PipeDelete(IProcessConnection** connection) {
    // Hosts pass the address of their pointer; a null address is refused
    // quietly rather than dereferenced.
    if (connection == nullptr || *connection == nullptr) {
        return;
    }
    delete *connection;
    *connection = nullptr;
}
