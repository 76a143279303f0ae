// The framed exchange the library makes, with the platform's pipe calls alone:
// a send is WriteFile of the 4-byte length, WriteFile of the body and, when
// asked, FlushFileBuffers; a receive is ReadFile of the length, array new of
// exactly that many bytes and ReadFile of the body, in message read mode.
#ifndef QUILLRUN_BENCH_PIPEEXCHANGE_H
#define QUILLRUN_BENCH_PIPEEXCHANGE_H

#include "BenchHarness.h"

#include <win32_api.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace qrbench {

// A pipe name no other run uses: "quillrun-bench-<pid>-<n>".
std::wstring NewPipeName();

// The server end of "\\.\pipe\<name>": message type and read mode, one
// instance, 64 KiB buffers each way. Throws when it cannot be created.
HANDLE CreatePipeServer(const std::wstring& name);
// Waits for the client of a server end; throws when that fails.
void AcceptPipeClient(HANDLE server);
// Opens "\\.\pipe\<name>" and sets message read mode; throws on failure.
HANDLE OpenPipeClient(const std::wstring& name);

// False when a call fails; the last error tells why.
bool SendFrame(HANDLE pipe, const unsigned char* data, std::uint32_t size, bool flush);
// A new[] buffer of the announced length; false when a call fails or the body
// is shorter than announced.
bool ReceiveFrame(HANDLE pipe, std::unique_ptr<unsigned char[]>& body, std::uint32_t& size);

// The pipe exchange as a benchmark method, against an echo peer of the same
// calls ("pipe-echo"), flushed after every send or never.
std::unique_ptr<Method> StartPipeMethod(const std::string& name, bool flush);
int PipeEchoPeer(const std::vector<std::string>& args);

// A peer that ends on a closed pipe ends well; any other failure is reported.
int PeerEndCode(const char* peer, DWORD code);

} // namespace qrbench

#endif
