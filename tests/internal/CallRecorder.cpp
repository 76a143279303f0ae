/*
 * Puts a hook in front of ten pipe and file functions so that a test can follow the calls of its
 * own thread. Before main, Install saves each real function in its g_ pointer and, on Windows,
 * redirects the import slot to the hook. A hook describes its arguments in a Call and hands it to
 * Around, which asks Active for a recording, lets Begin note the state and run the test's action,
 * makes the real call and passes the record to Finish. With no recording on the calling thread,
 * the hook only forwards.
 */
#include "CallRecorder.h"

#include <win32_api.h>

#include <atomic>
#include <cstring>
#include <stdexcept>
#include <type_traits>
#include <utility>

#if defined(_WIN32)
// The plain names stay the system's imports here, so each hook needs a name of its own whose
// address can go into the import table.
#define QR_HOOK(name) Hook##name
#else
#include <dlfcn.h>
// Our definitions take the place of the layer's; the real ones come next.
#define QR_HOOK(name) name
#endif

namespace qrcalls {

namespace {

// Set by the Recording constructor and cleared by its destructor. It is atomic because hooks read
// it on whatever thread makes a call.
std::atomic<Recording*> g_active{nullptr};

#if defined(_WIN32)

// The slot of this program's import table through which it calls `name`.
void** ImportSlot(const char* name) {
    // A null name gives the executable's own base address, so only calls made through its table
    // are redirected; a DLL calls through its own.
    auto* base = reinterpret_cast<unsigned char*>(::GetModuleHandleW(nullptr));
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
    const IMAGE_DATA_DIRECTORY& imports =
        nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    for (auto* module = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR*>(base + imports.VirtualAddress);
         module->Name != 0; ++module) {
        // The two arrays run in parallel. Once the program is loaded, FirstThunk holds the
        // function addresses, so the names have to be read from OriginalFirstThunk.
        auto* names = reinterpret_cast<IMAGE_THUNK_DATA*>(base + module->OriginalFirstThunk);
        auto* slots = reinterpret_cast<IMAGE_THUNK_DATA*>(base + module->FirstThunk);
        for (; names->u1.AddressOfData != 0; ++names, ++slots) {
            // An import by ordinal carries no name, and its value must not be taken for the offset
            // of one.
            if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) {
                continue;
            }
            const auto* byName =
                reinterpret_cast<const IMAGE_IMPORT_BY_NAME*>(base + names->u1.AddressOfData);
            if (std::strcmp(reinterpret_cast<const char*>(byName->Name), name) == 0) {
                return reinterpret_cast<void**>(&slots->u1.Function);
            }
        }
    }
    throw std::runtime_error(std::string("no import of ") + name);
}

template <class Function> void Install(Function& real, const char* name, Function hook) {
    void** slot = ImportSlot(name);
    DWORD protection = 0;
    ::VirtualProtect(slot, sizeof *slot, PAGE_READWRITE, &protection);
    // The real address is saved before the slot is overwritten. In the other order the hook would
    // find itself in `real` and call itself without end.
    std::memcpy(&real, slot, sizeof real);
    std::memcpy(slot, &hook, sizeof hook);
    ::VirtualProtect(slot, sizeof *slot, protection, &protection);
}

#else

template <class Function> void Install(Function& real, const char* name, Function) {
    // RTLD_NEXT searches the objects after this one. A default search could find the hook itself,
    // which has the same name.
    void* symbol = ::dlsym(RTLD_NEXT, name);
    if (symbol == nullptr) {
        throw std::runtime_error(std::string("no definition of ") + name);
    }
    std::memcpy(&real, &symbol, sizeof real);
}

#endif

// Wraps one real call: records it when the calling thread is recording,
// keeping the last error of the real call for the caller.
template <class Result, class Real> Result Around(Call call, Real real) {
    // Looked up once, so that Begin and Finish go to the same recording.
    Recording* recording = Active();
    if (recording != nullptr) {
        recording->Begin(call);
    }
    const Result result = real();
    if (recording != nullptr) {
        // Read straight after the real call, because storing the record may allocate and so change
        // the last error. It is put back below for the caller.
        const DWORD code = ::GetLastError();
        if constexpr (std::is_same<Result, HANDLE>::value) {
            call.handle = result; // the handle CreateFileW or CreateNamedPipeW made
        }
        recording->Finish(std::move(call));
        ::SetLastError(code);
    }
    return result;
}

Call Of(Api api, HANDLE handle, DWORD value = 0) {
    Call call;
    call.api = api;
    call.handle = handle;
    call.value = value;
    return call;
}

// The handle stays null here. Around fills it in for the two calls that make one; for
// WaitNamedPipeW it remains null.
Call OfPath(Api api, LPCWSTR path, DWORD access, DWORD value) {
    Call call;
    call.api = api;
    call.path = path != nullptr ? path : L"";
    call.access = access;
    call.value = value;
    return call;
}

// Null until the installer at the end of the file has run; the hooks forward through these
// pointers without a test.
decltype(&::CreateFileW) g_CreateFileW;
decltype(&::WaitNamedPipeW) g_WaitNamedPipeW;
decltype(&::SetNamedPipeHandleState) g_SetNamedPipeHandleState;
decltype(&::CreateNamedPipeW) g_CreateNamedPipeW;
decltype(&::ConnectNamedPipe) g_ConnectNamedPipe;
decltype(&::DisconnectNamedPipe) g_DisconnectNamedPipe;
decltype(&::ReadFile) g_ReadFile;
decltype(&::WriteFile) g_WriteFile;
decltype(&::FlushFileBuffers) g_FlushFileBuffers;
decltype(&::CloseHandle) g_CloseHandle;

} // namespace

Recording::Recording(IProcessConnection* observed)
    : m_thread(std::this_thread::get_id()), m_observed(observed) {
    Recording* none = nullptr;
    // The exchange succeeds only while no recording is registered. When it fails, the constructor
    // throws, so this object's destructor never runs and the registered recording stays in place.
    if (!g_active.compare_exchange_strong(none, this)) {
        throw std::logic_error("one recording at a time");
    }
}

Recording::~Recording() {
    g_active = nullptr;
}

std::vector<Call> Recording::Calls() const {
    return m_calls;
}

std::vector<Call> Recording::Calls(Api api) const {
    std::vector<Call> some;
    for (const Call& call : m_calls) {
        if (call.api == api) {
            some.push_back(call);
        }
    }
    return some;
}

// A second action for the same function replaces the first. An empty one turns it off, since Begin
// tests it before calling.
void Recording::BeforeCall(Api api, std::function<void()> action) {
    m_before[api] = std::move(action);
}

// The state is taken before the action runs, so whatever the action does to the endpoint does not
// show in this record. The action stays registered and runs before every matching call; if it
// makes the same call itself on this thread, it is entered again.
void Recording::Begin(Call& call) {
    if (m_observed != nullptr) {
        call.state = m_observed->GetState();
    }
    const auto action = m_before.find(call.api);
    if (action != m_before.end() && action->second) {
        action->second();
    }
}

// Records are added as calls return, not as they begin. If an action set for ReadFile closes a
// handle, CloseHandle stands before that ReadFile in the list.
void Recording::Finish(Call call) {
    m_calls.push_back(std::move(call));
}

// Other threads get null, so their calls are neither recorded nor delayed by actions, and the list
// of calls is touched by hooks of one thread only.
Recording* Active() {
    Recording* recording = g_active.load();
    return recording != nullptr && recording->OnThisThread() ? recording : nullptr;
}

} // namespace qrcalls

using qrcalls::Api;
using qrcalls::Around;
using qrcalls::Of;
using qrcalls::OfPath;

extern "C" {

HANDLE WINAPI QR_HOOK(CreateFileW)(LPCWSTR path, DWORD access, DWORD share,
                                   LPSECURITY_ATTRIBUTES security, DWORD disposition, DWORD flags,
                                   HANDLE templateFile) {
    return Around<HANDLE>(OfPath(Api::CreateFileW, path, access, flags), [&] {
        return qrcalls::g_CreateFileW(path, access, share, security, disposition, flags,
                                      templateFile);
    });
}

BOOL WINAPI QR_HOOK(WaitNamedPipeW)(LPCWSTR path, DWORD timeOut) {
    return Around<BOOL>(OfPath(Api::WaitNamedPipeW, path, 0, timeOut),
                        [&] { return qrcalls::g_WaitNamedPipeW(path, timeOut); });
}

BOOL WINAPI QR_HOOK(SetNamedPipeHandleState)(HANDLE pipe, LPDWORD mode, LPDWORD count,
                                             LPDWORD timeOut) {
    // The mode is optional in this call, so it is read only when given; 0 is recorded for a null
    // pointer.
    return Around<BOOL>(Of(Api::SetNamedPipeHandleState, pipe, mode != nullptr ? *mode : 0), [&] {
        return qrcalls::g_SetNamedPipeHandleState(pipe, mode, count, timeOut);
    });
}

HANDLE WINAPI QR_HOOK(CreateNamedPipeW)(LPCWSTR path, DWORD openMode, DWORD pipeMode,
                                        DWORD instances, DWORD outSize, DWORD inSize, DWORD timeOut,
                                        LPSECURITY_ATTRIBUTES security) {
    return Around<HANDLE>(OfPath(Api::CreateNamedPipeW, path, openMode, pipeMode), [&] {
        return qrcalls::g_CreateNamedPipeW(path, openMode, pipeMode, instances, outSize, inSize,
                                           timeOut, security);
    });
}

BOOL WINAPI QR_HOOK(ConnectNamedPipe)(HANDLE pipe, LPOVERLAPPED overlapped) {
    return Around<BOOL>(Of(Api::ConnectNamedPipe, pipe),
                        [&] { return qrcalls::g_ConnectNamedPipe(pipe, overlapped); });
}

BOOL WINAPI QR_HOOK(DisconnectNamedPipe)(HANDLE pipe) {
    return Around<BOOL>(Of(Api::DisconnectNamedPipe, pipe),
                        [&] { return qrcalls::g_DisconnectNamedPipe(pipe); });
}

BOOL WINAPI QR_HOOK(ReadFile)(HANDLE file, LPVOID buffer, DWORD size, LPDWORD done,
                              LPOVERLAPPED overlapped) {
    // The value recorded is the size asked for, not the number of bytes that arrived.
    return Around<BOOL>(Of(Api::ReadFile, file, size),
                        [&] { return qrcalls::g_ReadFile(file, buffer, size, done, overlapped); });
}

BOOL WINAPI QR_HOOK(WriteFile)(HANDLE file, LPCVOID buffer, DWORD size, LPDWORD done,
                               LPOVERLAPPED overlapped) {
    return Around<BOOL>(Of(Api::WriteFile, file, size),
                        [&] { return qrcalls::g_WriteFile(file, buffer, size, done, overlapped); });
}

BOOL WINAPI QR_HOOK(FlushFileBuffers)(HANDLE file) {
    return Around<BOOL>(Of(Api::FlushFileBuffers, file),
                        [&] { return qrcalls::g_FlushFileBuffers(file); });
}

BOOL WINAPI QR_HOOK(CloseHandle)(HANDLE handle) {
    return Around<BOOL>(Of(Api::CloseHandle, handle),
                        [&] { return qrcalls::g_CloseHandle(handle); });
}

} // extern "C"

namespace qrcalls {
namespace {

// Before main: every call of this program to these functions passes here.
const bool g_installed = [] {
    // An exception from any of these, for a function that cannot be found, leaves a static
    // initializer and so ends the program before main.
    Install(g_CreateFileW, "CreateFileW", &QR_HOOK(CreateFileW));
    Install(g_WaitNamedPipeW, "WaitNamedPipeW", &QR_HOOK(WaitNamedPipeW));
    Install(g_SetNamedPipeHandleState, "SetNamedPipeHandleState",
            &QR_HOOK(SetNamedPipeHandleState));
    Install(g_CreateNamedPipeW, "CreateNamedPipeW", &QR_HOOK(CreateNamedPipeW));
    Install(g_ConnectNamedPipe, "ConnectNamedPipe", &QR_HOOK(ConnectNamedPipe));
    Install(g_DisconnectNamedPipe, "DisconnectNamedPipe", &QR_HOOK(DisconnectNamedPipe));
    Install(g_ReadFile, "ReadFile", &QR_HOOK(ReadFile));
    Install(g_WriteFile, "WriteFile", &QR_HOOK(WriteFile));
    Install(g_FlushFileBuffers, "FlushFileBuffers", &QR_HOOK(FlushFileBuffers));
    Install(g_CloseHandle, "CloseHandle", &QR_HOOK(CloseHandle));
    return true;
}();

} // namespace
} // namespace qrcalls
