// The tool's endpoints and messages: the installed owners (QuillrunOwned.h),
// with what only the tool needs around them.
#ifndef QUILLRUN_TOOL_ENDPOINT_H
#define QUILLRUN_TOOL_ENDPOINT_H

#include <QuillrunOwned.h>

#include <string>

namespace quillrun {

// A client endpoint for "\\SERVER\pipe\NAME", not yet connected; an empty
// `server` means this machine.
IProcessConnection* NewClient(const std::wstring& name, const std::wstring& server);

// The path that the library opens or creates, for showing to the user.
std::string PipePath(const std::string& name, const std::string& server = ".");

} // namespace quillrun

#endif
