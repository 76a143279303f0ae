/* QuillrunC: the Quillrun library behind plain C functions.
 *
 * For hosts that cannot catch the library's C++ exceptions: programs built
 * with another compiler or runtime, and other languages through their
 * foreign-function interfaces. Every function catches whatever the library
 * throws and hands it back as a code; nothing is thrown across this boundary.
 *
 * Each call behaves as the same call of IProcessConnection (Quillrun.h): the
 * same waits, message limits, state codes and message texts. Names are UTF-8.
 * Nothing is kept between calls but what an endpoint holds, so two threads
 * may drive two endpoints. One endpoint is driven by one thread at a time;
 * another thread may end its blocked call (quillrun_cancel, below), close it
 * (quillrun_close) or delete it (quillrun_delete, which then takes effect when
 * the call returns).
 *
 * Plain C99; compiles as C++ too. No system header is needed. */
#ifndef QUILLRUN_C_H
#define QUILLRUN_C_H

/* The version of this header; quillrun_version() gives the version of the
 * library a host loaded. The same macros as Quillrun.h's. */
#define QUILLRUN_VERSION_MAJOR 0
#define QUILLRUN_VERSION_MINOR 1
#define QUILLRUN_VERSION_PATCH 0
#define QUILLRUN_VERSION_STRING "0.1.0"
/* major * 1000000 + minor * 1000 + patch: later versions are larger. */
#define QUILLRUN_VERSION_NUMBER                                                                    \
    (QUILLRUN_VERSION_MAJOR * 1000000UL + QUILLRUN_VERSION_MINOR * 1000UL + QUILLRUN_VERSION_PATCH)

/* The codes the calls return, Win32's numbers on every platform. */
#define QUILLRUN_SUCCESS 0UL
/* No pipe of that name (the only code with pipe_exists 0). */
#define QUILLRUN_ERROR_FILE_NOT_FOUND 2UL
#define QUILLRUN_ERROR_PATH_NOT_FOUND 3UL
#define QUILLRUN_ERROR_TOO_MANY_OPEN_FILES 4UL
/* The pipe's access list refused this account. */
#define QUILLRUN_ERROR_ACCESS_DENIED 5UL
/* The endpoint's handle is closed, or was never opened. */
#define QUILLRUN_ERROR_INVALID_HANDLE 6UL
/* Memory ran out. */
#define QUILLRUN_ERROR_NOT_ENOUGH_MEMORY 8UL
/* A frame that is no message of this library. */
#define QUILLRUN_ERROR_INVALID_DATA 13UL
/* A server name other than this machine's. */
#define QUILLRUN_ERROR_BAD_NETPATH 53UL
/* A null endpoint, or a null or negative argument that must not be. */
#define QUILLRUN_ERROR_INVALID_PARAMETER 87UL
/* The peer closed its end: how a server learns that its client left. */
#define QUILLRUN_ERROR_BROKEN_PIPE 109UL
/* quillrun_connect of a client: the pipe stayed busy for the 5 s it waits. */
#define QUILLRUN_ERROR_SEM_TIMEOUT 121UL
#define QUILLRUN_ERROR_INVALID_NAME 123UL
#define QUILLRUN_ERROR_FILENAME_EXCED_RANGE 206UL
#define QUILLRUN_ERROR_BAD_PIPE 230UL
/* Every instance of the pipe is in use. */
#define QUILLRUN_ERROR_PIPE_BUSY 231UL
/* The pipe is being closed. */
#define QUILLRUN_ERROR_NO_DATA 232UL
#define QUILLRUN_ERROR_PIPE_NOT_CONNECTED 233UL
/* A frame out of step with the messages of the pipe. */
#define QUILLRUN_ERROR_MORE_DATA 234UL
#define QUILLRUN_ERROR_PIPE_LISTENING 536UL
/* The call was cancelled (quillrun_cancel). */
#define QUILLRUN_ERROR_OPERATION_ABORTED 995UL
/* A name that is not UTF-8. */
#define QUILLRUN_ERROR_NO_UNICODE_TRANSLATION 1113UL
/* quillrun_cancel: the thread is in no call. */
#define QUILLRUN_ERROR_NOT_FOUND 1168UL
/* The library failed in a way it has no code for. */
#define QUILLRUN_ERROR_INTERNAL_ERROR 1359UL

#if defined(_WIN32)
#if defined(QUILLRUN_C_BUILDING)
#define QUILLRUN_C_API __declspec(dllexport)
#else
#define QUILLRUN_C_API __declspec(dllimport)
#endif
#define QUILLRUN_C_CALL __cdecl
#else
#define QUILLRUN_C_API __attribute__((visibility("default")))
#define QUILLRUN_C_CALL
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* A server or client endpoint. Made by quillrun_server_new or
 * quillrun_client_new, destroyed by quillrun_delete. */
typedef struct quillrun_endpoint quillrun_endpoint;

/* What a failed call reports. */
typedef struct quillrun_error {
    /* The system's error code (Win32's codes, on Linux too); 0 for none. Besides
     * the codes of the pipe calls: 87 (ERROR_INVALID_PARAMETER) for a null
     * endpoint or a null or negative argument that must not be, 8
     * (ERROR_NOT_ENOUGH_MEMORY) when memory ran out, 13 (ERROR_INVALID_DATA)
     * for a frame with a negative length, 1113
     * (ERROR_NO_UNICODE_TRANSLATION) for a name that is not UTF-8. */
    unsigned long code;
    /* 0 only when no pipe of that name exists (code 2), else 1. */
    int pipe_exists;
    /* The library's message text, UTF-8, always NUL-terminated; cut at a
     * character's boundary when longer. Empty for no error. */
    char message[512];
} quillrun_error;

/* Each function that returns unsigned long returns 0, or the error code,
 * which it also stores in *error (with the flag and the text) when error is
 * not NULL. A call that succeeds stores code 0 there. A null endpoint or a
 * null required pointer gives 87 and changes nothing else. */

/* Creates an instance of "\\.\pipe\<pipe_name>" and stores its endpoint, in
 * state 3 (Created), in *endpoint; stores NULL there when it fails.
 * max_message_size is the largest message quillrun_read delivers. A
 * use_default_security of 0 applies the library's own access list. */
QUILLRUN_C_API unsigned long QUILLRUN_C_CALL
quillrun_server_new(const char* pipe_name, unsigned long out_buffer_size,
                    unsigned long in_buffer_size, int max_message_size, int use_default_security,
                    quillrun_endpoint** endpoint, quillrun_error* error);

/* Stores a client endpoint for "\\<server_name>\pipe\<pipe_name>" (server
 * "." when server_name is NULL) in *endpoint, in state 0 (Idle); opens
 * nothing. Stores NULL there when it fails. */
QUILLRUN_C_API unsigned long QUILLRUN_C_CALL quillrun_client_new(const char* pipe_name,
                                                                 const char* server_name,
                                                                 quillrun_endpoint** endpoint,
                                                                 quillrun_error* error);

/* The blocking calls (quillrun_connect, quillrun_write, quillrun_read):
 * another thread ends one with quillrun_cancel, and it returns
 * QUILLRUN_ERROR_OPERATION_ABORTED (995) unless its note below says
 * otherwise, or with quillrun_close, and it returns the code of the closed
 * handle. A cancel ends a wait; a call that
 * is not waiting (a read whose message is already there) goes on to its end,
 * and a cancel that finds the thread in no call is not remembered. */

/* A server waits for a client; a client opens the pipe, waiting once, up to
 * 5 s, while it is busy. Cancelled: a server's instance is kept (state 1,
 * Failed) and the next quillrun_connect waits for a client again; a client
 * that was waiting for a busy pipe tries it once more and returns
 * QUILLRUN_ERROR_PIPE_BUSY (231) when it is still busy. */
QUILLRUN_C_API unsigned long QUILLRUN_C_CALL quillrun_connect(quillrun_endpoint* endpoint,
                                                              quillrun_error* error);

/* A client tries once to open the pipe, without waiting and without an
 * error for a pipe it cannot open, and stores in *connected 1 when it did,
 * else 0; a server does nothing and stores 1. */
QUILLRUN_C_API unsigned long QUILLRUN_C_CALL quillrun_try_connect(quillrun_endpoint* endpoint,
                                                                  int* connected,
                                                                  quillrun_error* error);

/* A server lets its client go and may then connect the next; a client does
 * nothing. */
QUILLRUN_C_API unsigned long QUILLRUN_C_CALL quillrun_disconnect(quillrun_endpoint* endpoint,
                                                                 quillrun_error* error);

/* Closes the endpoint's pipe handle. */
QUILLRUN_C_API unsigned long QUILLRUN_C_CALL quillrun_close(quillrun_endpoint* endpoint,
                                                            quillrun_error* error);

/* Sends size bytes as one message and returns once the peer has read it.
 * data may be NULL for an empty message (size 0). A cancel while it waits
 * for room in the pipe fails it (state 1, Failed; half-way through a message
 * larger than the pipe's buffer, the peer then gets 109). A cancel while it
 * waits for the peer to read the whole message ends that wait and the call
 * returns 0, with the message in the pipe for the peer: the library does not
 * report the end of that wait. */
QUILLRUN_C_API unsigned long QUILLRUN_C_CALL quillrun_write(quillrun_endpoint* endpoint,
                                                            const void* data, int size,
                                                            quillrun_error* error);

/* Waits for the next message and stores a buffer of exactly its length in
 * *data and the length in *size; a message over the endpoint's limit is
 * dropped and gives a NULL buffer and size 0. The buffer goes back through
 * quillrun_free_buffer. On failure *data is NULL and *size 0. Cancelled while
 * waiting for a message: nothing is consumed (state 1, Failed) and the next
 * read takes the next message; cancelled inside a frame, it keeps what it
 * took for the next read. A frame the peer sent wrong gives 13
 * (ERROR_INVALID_DATA): one that ends short in message read mode, or a
 * negative length (its body stays in the pipe: a server disconnects the
 * client, a client closes); 8 when memory cannot hold the announced length. */
QUILLRUN_C_API unsigned long QUILLRUN_C_CALL quillrun_read(quillrun_endpoint* endpoint,
                                                           unsigned char** data, int* size,
                                                           quillrun_error* error);

/* Sets the largest message quillrun_read delivers from now on, for an
 * endpoint whose own limit is larger (a client's takes any length): a longer
 * one is read and dropped a piece at a time, and gives a NULL buffer and size
 * 0, so that a peer's messages never cost more memory than the limit. Reads
 * then go through QuillrunOwned.h's ReadLimit, over the endpoint's handle:
 * quillrun_state does not follow them. Set it before the first read; a
 * negative max_message_size delivers no message. */
QUILLRUN_C_API unsigned long QUILLRUN_C_CALL quillrun_set_read_limit(quillrun_endpoint* endpoint,
                                                                     int max_message_size,
                                                                     quillrun_error* error);

/* Releases a buffer that quillrun_read stored and stores NULL in *data.
 * Does nothing for a null endpoint, a null data or a null *data. */
QUILLRUN_C_API void QUILLRUN_C_CALL quillrun_free_buffer(quillrun_endpoint* endpoint,
                                                         unsigned char** data);

/* The endpoint's state code, as Quillrun.h's PipeState numbers it (0 Idle,
 * 1 Failed, 3 Created, 5 Connected, 7 Opened, 9 ReadDone, 13 Flushed, 15
 * Disconnected, 17 Closed, ...); -1 for a null endpoint. */
QUILLRUN_C_API int QUILLRUN_C_CALL quillrun_state(const quillrun_endpoint* endpoint);

/* Destroys the endpoint at *endpoint, if any (closing its handle), and
 * stores NULL there. Does nothing for a null endpoint. A call of another
 * thread still in progress on the endpoint is ended as quillrun_close ends
 * it, and the endpoint is destroyed when that call returns; no call may
 * start on it once quillrun_delete has begun. */
QUILLRUN_C_API void QUILLRUN_C_CALL quillrun_delete(quillrun_endpoint** endpoint);

/* A thread's handle, for ending the thread's blocked call from another
 * thread. */
typedef struct quillrun_thread quillrun_thread;

/* Stores a handle of the calling thread in *thread (NULL when it fails). The
 * thread takes it itself, before the call that another thread may cancel;
 * the handle is good until quillrun_thread_delete, which must come before
 * the thread ends. */
QUILLRUN_C_API unsigned long QUILLRUN_C_CALL quillrun_thread_new(quillrun_thread** thread,
                                                                 quillrun_error* error);

/* Ends the blocking call (quillrun_connect, quillrun_write, quillrun_read)
 * that the thread is in, or is about to wait in: that call returns
 * QUILLRUN_ERROR_OPERATION_ABORTED (995). Returns 0 when it did, and
 * QUILLRUN_ERROR_NOT_FOUND (1168) when the thread is in no such call; that
 * cancel is not remembered for the thread's next call, so a host that races
 * with the call's start tries again. On Windows it ends any other blocking
 * system call of the thread too, as CancelSynchronousIo does. */
QUILLRUN_C_API unsigned long QUILLRUN_C_CALL quillrun_cancel(const quillrun_thread* thread,
                                                             quillrun_error* error);

/* Closes the handle at *thread, if any, and stores NULL there. */
QUILLRUN_C_API void QUILLRUN_C_CALL quillrun_thread_delete(quillrun_thread** thread);

/* The version of the library that was loaded, as QUILLRUN_VERSION_NUMBER
 * gives it for the header. */
QUILLRUN_C_API unsigned long QUILLRUN_C_CALL quillrun_version(void);

#ifdef __cplusplus
}
#endif

#endif
