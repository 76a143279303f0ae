// What a quillrun_endpoint is: the library's endpoint, owned.
#ifndef QUILLRUN_C_CENDPOINT_H
#define QUILLRUN_C_CENDPOINT_H

#include "quillrun_c.h"

#include <Quillrun.h>

struct quillrun_endpoint {
    IProcessConnection* connection;
};

#endif
