#include "Quillrun.h"

extern "C" QUILLRUN_API void QUILLRUN_CALL PipeDelete(IProcessConnection** connection) {
    IProcessConnection* endpoint = *connection;
    if (endpoint == nullptr) {
        return;
    }
    delete endpoint;
    *connection = nullptr;
}
