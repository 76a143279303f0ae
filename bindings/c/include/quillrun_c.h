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
 * may drive two endpoints; one endpoint is driven by one thread at a time
 * (another thread may cancel its blocked call with CancelSynchronousIo).
 *
 * Plain C99; compiles as C++ too. */
#ifndef QUILLRUN_C_H
#define QUILLRUN_C_H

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

/* A server waits for a client; a client opens the pipe, waiting once, up to
 * 5 s, while it is busy. */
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
 * data may be NULL for an empty message (size 0). */
QUILLRUN_C_API unsigned long QUILLRUN_C_CALL quillrun_write(quillrun_endpoint* endpoint,
                                                            const void* data, int size,
                                                            quillrun_error* error);

/* Waits for the next message and stores a buffer of exactly its length in
 * *data and the length in *size; a message over the endpoint's limit is
 * dropped and gives a NULL buffer and size 0. The buffer goes back through
 * quillrun_free_buffer. On failure *data is NULL and *size 0. A frame the
 * peer sent wrong gives 13 (ERROR_INVALID_DATA): one that ends short in
 * message read mode, or a negative length (its body stays in the pipe: a
 * server disconnects the client, a client closes); 8 when memory cannot hold
 * the announced length. A read cancelled inside a frame keeps what it took
 * for the next read. */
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
 * stores NULL there. Does nothing for a null endpoint. */
QUILLRUN_C_API void QUILLRUN_C_CALL quillrun_delete(quillrun_endpoint** endpoint);

#ifdef __cplusplus
}
#endif

#endif
