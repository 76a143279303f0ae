// The tool's endpoints and messages: the installed owners (QuillrunOwned.h),
// with what only the tool needs around them.
#ifndef QUILLRUN_TOOL_ENDPOINT_H
#define QUILLRUN_TOOL_ENDPOINT_H

#include "Commands.h"

#include <QuillrunOwned.h>

#include <chrono>
#include <string>

namespace quillrun {

// A client endpoint for "\\SERVER\pipe\NAME", not yet connected; an empty
// `server` means this machine.
IProcessConnection* NewClient(const std::wstring& name, const std::wstring& server);

// Connects `client`. Without `wait` the library's Connect alone: one wait
// of up to 5 s for a busy pipe (231). With it, while the pipe is busy it
// waits for a free instance until `wait` has passed, saying so on a terminal
// once, and fails with 231 by then. It stops trying once `timeout` (0: none)
// has passed too: the watchdog then cancels the wait.
void ConnectWaiting(IProcessConnection& client, std::chrono::milliseconds wait,
                    std::chrono::milliseconds timeout, const std::string& path);

// The path that the library opens or creates, for showing to the user.
std::string PipePath(const std::string& name, const std::string& server = ".");

// The path a client opens, "\\SERVER\pipe\NAME", with "." for this machine.
std::string ClientPipePath(const Name& name, const Name& server);

} // namespace quillrun

#endif
