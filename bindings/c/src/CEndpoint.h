// What a quillrun_endpoint is: the library's endpoint, owned.
#ifndef QUILLRUN_C_CENDPOINT_H
#define QUILLRUN_C_CENDPOINT_H

#include "quillrun_c.h"

#include <Quillrun.h>
#include <QuillrunOwned.h>

#include <memory>

struct quillrun_endpoint {
    IProcessConnection* connection;
    // Set by quillrun_set_read_limit: every read goes through it from then on.
    std::unique_ptr<quillrun::ReadLimit> readLimit;
};

#endif
