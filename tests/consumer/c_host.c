/* A host of the C interface alone: connects to `quillrun serve NAME`, checks
 * one echo, then opens a pipe that does not exist and expects code 2 back.
 * Exit status 0 when both went as they should. Plain C99, so that any
 * toolchain builds it: the Windows build also makes it with another
 * toolchain and runtime than the library's, which share no C++ runtime with
 * QuillrunC.dll (a C++ exception that reached it would end it). */
#include <quillrun_c.h>

#include <stdio.h>
#include <string.h>

static int echo_once(const char* name) {
    static const char message[] = "hello from a host of another toolchain";
    const int size = (int)(sizeof message - 1);
    quillrun_endpoint* client = NULL;
    quillrun_error error;
    unsigned char* reply = NULL;
    int length = 0;
    int same = 0;
    if (quillrun_client_new(name, NULL, &client, &error) == 0 &&
        quillrun_connect(client, &error) == 0 &&
        quillrun_write(client, message, size, &error) == 0 &&
        quillrun_read(client, &reply, &length, &error) == 0) {
        same = length == size && reply != NULL && memcmp(reply, message, (size_t)size) == 0;
        printf("host: sent %d bytes, echo of %d bytes %s\n", size, length,
               same ? "the same" : "DIFFERENT");
    } else {
        printf("host: echo failed: %s (code %lu)\n", error.message, error.code);
    }
    quillrun_free_buffer(client, &reply);
    quillrun_close(client, NULL);
    quillrun_delete(&client);
    return same;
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
    const int echoed = echo_once(argv[1]);
    const int missing = missing_pipe_is_code_2(argv[1]);
    printf("host: %s\n", echoed && missing ? "done, both as expected" : "FAILED");
    return echoed && missing ? 0 : 1;
}
