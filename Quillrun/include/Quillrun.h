// Quillrun: whole messages between two processes over a named pipe.
//
// The one header a host includes. Endpoints come from ServerPipeNew and
// ClientPipeNew and are destroyed with PipeDelete; everything else is reached
// through IProcessConnection. Failed system calls are thrown as
// CNamedPipeIOException, whose declaration the host and the library share;
// Read may also throw std::bad_alloc, for a length memory cannot hold or a
// negative one (see Read).
#ifndef QUILLRUN_H
#define QUILLRUN_H

#if defined(_WIN32)
#include <windows.h>
#else
// What <windows.h> gives a Windows host and a Linux host needs as well: the
// types, the error codes GetErrorCode() returns, and the calls with which
// another thread cancels a blocked call (CancelSynchronousIo).
#include <quillrun/win32_cancel.h>
#include <quillrun/win32_errors.h>
#include <quillrun/win32_types.h>
#endif

#include <exception>
#include <string>

// The version of this header, and of the library built with it: a host
// compares QUILLRUN_VERSION_NUMBER with what it loaded (quillrun_version()
// of the C interface, which is built and shipped with the library).
#define QUILLRUN_VERSION_MAJOR 0
#define QUILLRUN_VERSION_MINOR 1
#define QUILLRUN_VERSION_PATCH 0
#define QUILLRUN_VERSION_STRING "0.1.0"
// major * 1000000 + minor * 1000 + patch: later versions are larger.
#define QUILLRUN_VERSION_NUMBER                                                                    \
    (QUILLRUN_VERSION_MAJOR * 1000000UL + QUILLRUN_VERSION_MINOR * 1000UL + QUILLRUN_VERSION_PATCH)

#if defined(_WIN32)
#if defined(QUILLRUN_STATIC)
#define QUILLRUN_API
#elif defined(QUILLRUN_BUILDING)
#define QUILLRUN_API __declspec(dllexport)
#else
#define QUILLRUN_API __declspec(dllimport)
#endif
#define QUILLRUN_CALL __cdecl
#else
#define QUILLRUN_API __attribute__((visibility("default")))
#define QUILLRUN_CALL
#endif

// The step at which the last system call of an endpoint stands, as GetState
// reports it. The numbers are part of the interface; 11 is never used.
enum PipeState {
    Idle = 0,
    Failed = 1,
    Creating = 2,
    Created = 3,
    Connecting = 4,
    Connected = 5,
    Opening = 6,
    Opened = 7,
    Reading = 8,
    ReadDone = 9,
    Writing = 10,
    Flushing = 12,
    Flushed = 13,
    Disconnecting = 14,
    Disconnected = 15,
    Closing = 16,
    Closed = 17
};

// A host reaches every function by its place in the table, so the order of
// these declarations is fixed: nothing may be added, removed or moved.
class IProcessConnection {
public:
    // Closes the endpoint's handle. Never throws: the system's result is
    // ignored, and closing twice does no harm.
    virtual void Close() = 0;
    virtual void Connect() = 0;
    virtual bool TryConnect() = 0;
    virtual void Disconnect() = 0;
    virtual int GetState() = 0;
    // Stores a buffer of the message's exact length in *buffer and returns
    // the length. An empty message is 0 with a buffer (free it too); a
    // message over the limit is dropped: 0 with a null buffer. When the peer
    // has closed its end, Read throws CNamedPipeIOException with code 109
    // (ERROR_BROKEN_PIPE): that is how a server learns that its client left;
    // a frame that ends short throws it with 13 (ERROR_INVALID_DATA). A
    // length memory cannot hold, a negative one included, throws the
    // standard allocation failure, std::bad_alloc (std::bad_array_new_length
    // for a negative one), with the state left Reading and the body in the
    // pipe. After any of these a server disconnects its client and serves
    // the next one; a client closes. A Read cancelled inside a frame keeps
    // what it took: the next Read goes on with that frame.
    virtual int Read(unsigned char** buffer) = 0;
    // Releases a buffer that Read delivered and nulls the host's pointer.
    virtual void FreeBuffer(unsigned char** buffer) = 0;
    // Sends one message and returns once the peer has read it.
    virtual void Write(const unsigned char* data, int size) = 0;
    virtual HANDLE GetHandle() = 0;
    virtual ~IProcessConnection() {}
};

// Every failed system call the library reports. The text is UTF-8; the code
// is the system's error code; GetPipeExists() is false only for code 2
// (no pipe of that name).
class CNamedPipeIOException : public std::exception {
public:
    CNamedPipeIOException(std::string message, DWORD code)
        : std::exception(), m_message(std::move(message)), m_errorCode(code),
          m_pipeExists(code != ERROR_FILE_NOT_FOUND) {}
    CNamedPipeIOException(const CNamedPipeIOException& other)
        : std::exception(other), m_message(other.m_message), m_errorCode(other.m_errorCode),
          m_pipeExists(other.m_pipeExists) {}
    ~CNamedPipeIOException() override {}

    const char* what() const noexcept override { return m_message.c_str(); }
    DWORD GetErrorCode() const { return m_errorCode; }
    bool GetPipeExists() const { return m_pipeExists; }

private:
    std::string m_message;
    DWORD m_errorCode;
    bool m_pipeExists;
};

extern "C" {

// Creates an instance of "\\.\pipe\<pipeName>" and returns its endpoint in
// state Created; null for a null name. Throws CNamedPipeIOException when the
// instance cannot be created.
QUILLRUN_API IProcessConnection* QUILLRUN_CALL ServerPipeNew(const wchar_t* pipeName,
                                                             DWORD outBufferSize,
                                                             DWORD inBufferSize, int maxMessageSize,
                                                             bool useDefaultSecurity);

// Returns a client endpoint for "\\<serverName>\pipe\<pipeName>" ("." when
// serverName is null) in state Idle; null for a null name. Opens nothing.
QUILLRUN_API IProcessConnection* QUILLRUN_CALL ClientPipeNew(const wchar_t* pipeName,
                                                             const wchar_t* serverName);

// Destroys the endpoint at *connection, if any, and nulls the pointer.
QUILLRUN_API void QUILLRUN_CALL PipeDelete(IProcessConnection** connection);
}

#endif
