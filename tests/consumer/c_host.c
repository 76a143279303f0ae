/* A host of the C interface alone: prints the version it loaded, connects to
 * `quillrun serve NAME`, cancels a read blocked in a second thread (code 995),
 * checks one echo, then opens a pipe that does not exist and expects code 2
 * back. Exit status 0 when all went as they should. Plain C99, so that any
 * toolchain builds it: the Windows build also makes it with another
 * toolchain and runtime than the library's, which share no C++ runtime with
 * QuillrunC.dll (a C++ exception that reached it would end it). The system's
 * header is here for the second thread only; the cancel needs none. */
#if !defined(_WIN32)
#define _POSIX_C_SOURCE 200809L
#endif

#include <quillrun_c.h>

#include <stdio.h>
#include <string.h>

#if defined(_WIN32)
#include <windows.h>
typedef HANDLE host_thread;
static DWORD WINAPI host_thread_body(LPVOID argument);
static int host_thread_start(host_thread* thread, void* argument) {
    *thread = CreateThread(NULL, 0, host_thread_body, argument, 0, NULL);
    return *thread != NULL;
}
static void host_thread_join(host_thread thread) {
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
}
static void host_pause(void) {
    Sleep(1);
}
#define HOST_THREAD_BODY static DWORD WINAPI host_thread_body(LPVOID argument)
#define HOST_THREAD_END return 0
#else
#include <pthread.h>
#include <time.h>
typedef pthread_t host_thread;
static void* host_thread_body(void* argument);
static int host_thread_start(host_thread* thread, void* argument) {
    return pthread_create(thread, NULL, host_thread_body, argument) == 0;
}
static void host_thread_join(host_thread thread) {
    pthread_join(thread, NULL);
}
static void host_pause(void) {
    const struct timespec millisecond = {0, 1000000};
    nanosleep(&millisecond, NULL);
}
#define HOST_THREAD_BODY static void* host_thread_body(void* argument)
#define HOST_THREAD_END return NULL
#endif

/* The second thread: takes its own handle, publishes it, and reads. */
typedef struct blocked_read {
    quillrun_endpoint* client;
    quillrun_thread* volatile thread;
    unsigned long code;
} blocked_read;

HOST_THREAD_BODY {
    blocked_read* read = (blocked_read*)argument;
    quillrun_thread* self = NULL;
    quillrun_thread_new(&self, NULL);
    read->thread = self;
    unsigned char* data = NULL;
    int size = 0;
    read->code = quillrun_read(read->client, &data, &size, NULL);
    quillrun_free_buffer(read->client, &data);
    read->thread = NULL;
    quillrun_thread_delete(&self);
    HOST_THREAD_END;
}

/* A read of the silent server blocks in a second thread until this one
 * cancels it; a cancel that comes before the read waits is tried again. */
static int cancel_a_blocked_read(quillrun_endpoint* client) {
    blocked_read read = {client, NULL, 0};
    host_thread thread;
    if (!host_thread_start(&thread, &read)) {
        printf("host: no second thread\n");
        return 0;
    }
    unsigned long code = QUILLRUN_ERROR_NOT_FOUND;
    for (int tries = 0; tries < 60000 && code != QUILLRUN_SUCCESS; ++tries) {
        quillrun_thread* target = read.thread;
        code = target == NULL ? QUILLRUN_ERROR_NOT_FOUND : quillrun_cancel(target, NULL);
        if (code != QUILLRUN_SUCCESS) {
            host_pause();
        }
    }
    if (code != QUILLRUN_SUCCESS) {
        quillrun_close(client, NULL); /* ends the read, so that the join returns */
    }
    host_thread_join(thread);
    printf("host: the blocked read, cancelled from another thread, returned %lu\n", read.code);
    return code == QUILLRUN_SUCCESS && read.code == QUILLRUN_ERROR_OPERATION_ABORTED;
}

static int echo(quillrun_endpoint* client) {
    static const char message[] = "hello from a host of another toolchain";
    const int size = (int)(sizeof message - 1);
    quillrun_error error;
    unsigned char* reply = NULL;
    int length = 0;
    int same = 0;
    if (quillrun_write(client, message, size, &error) == 0 &&
        quillrun_read(client, &reply, &length, &error) == 0) {
        same = length == size && reply != NULL && memcmp(reply, message, (size_t)size) == 0;
        printf("host: sent %d bytes, echo of %d bytes %s\n", size, length,
               same ? "the same" : "DIFFERENT");
    } else {
        printf("host: echo failed: %s (code %lu)\n", error.message, error.code);
    }
    quillrun_free_buffer(client, &reply);
    return same;
}

static int talk(const char* name) {
    quillrun_endpoint* client = NULL;
    quillrun_error error;
    int done = 0;
    if (quillrun_client_new(name, NULL, &client, &error) == 0 &&
        quillrun_connect(client, &error) == 0) {
        done = cancel_a_blocked_read(client);
        done = echo(client) && done;
    } else {
        printf("host: connect failed: %s (code %lu)\n", error.message, error.code);
    }
    quillrun_close(client, NULL);
    quillrun_delete(&client);
    return done;
}

static int missing_pipe_is_code_2(const char* name) {
    char missing[256];
    snprintf(missing, sizeof missing, "%s-nobody", name);
    quillrun_endpoint* client = NULL;
    quillrun_error error;
    unsigned long code = quillrun_client_new(missing, NULL, &client, &error);
    if (code == 0) {
        code = quillrun_connect(client, &error);
    }
    printf("host: quillrun_connect on a missing pipe returned %lu\n", code);
    printf("host:   code %lu, pipe_exists %d, message \"%s\"\n", error.code, error.pipe_exists,
           error.message);
    printf("host:   state afterwards %d\n", quillrun_state(client));
    quillrun_delete(&client);
    return code == 2 && error.code == 2 && error.pipe_exists == 0;
}

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s PIPE-NAME (of a quillrun serve that echoes)\n", argv[0]);
        return 2;
    }
    const unsigned long loaded = quillrun_version();
    printf("host: loaded Quillrun %lu.%lu.%lu, built with the header of %s\n", loaded / 1000000UL,
           loaded / 1000UL % 1000UL, loaded % 1000UL, QUILLRUN_VERSION_STRING);
    const int versions = loaded == QUILLRUN_VERSION_NUMBER;
    const int talked = talk(argv[1]);
    const int missing = missing_pipe_is_code_2(argv[1]);
    const int passed = versions && talked && missing;
    printf("host: %s\n", passed ? "done, all as expected" : "FAILED");
    return passed ? 0 : 1;
}
