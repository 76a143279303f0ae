// The record every endpoint keeps of its pipe: the handle and the state code.
#ifndef QUILLRUN_MODEL_PIPEHANDLE_H
#define QUILLRUN_MODEL_PIPEHANDLE_H

#include "Quillrun.h"

// A record never owns its handle: copying or destroying one closes nothing.
// Only Close and the client endpoint's destructor close handles.
class CPipeHandle {
public:
    CPipeHandle() = default;
    CPipeHandle(const CPipeHandle&) = default;
    CPipeHandle& operator=(const CPipeHandle&) = default;
    virtual ~CPipeHandle() {}

    HANDLE m_handle = nullptr;
    int m_state = Idle;
    // Changes whenever the handle stops carrying the connection it carried.
    unsigned m_connection = 0;
};

#endif
