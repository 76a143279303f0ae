/* The C interface from C: a conversation between a server and a client
 * endpoint in two threads, and every error a host can get back, each with
 * its code, flag and text. Run with no arguments; each case prints its name,
 * a failed check its line, and the exit status is the number of failed
 * cases. */
#include "TestPlatform.h"

#include <quillrun_c.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#if !defined(__STDC_VERSION__) || __STDC_VERSION__ < 199901L
#error "this test is C99"
#endif

static int failed_checks;

#define CHECK(condition)                                                                           \
    do {                                                                                           \
        if (!(condition)) {                                                                        \
            ++failed_checks;                                                                       \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition);          \
        }                                                                                          \
    } while (0)

/* Every call gets an error record full of garbage, so that one it does not
 * fill in is caught. */
static quillrun_error poisoned(void) {
    quillrun_error error;
    memset(&error, 0xA5, sizeof error);
    return error;
}

static int is_cleared(const quillrun_error* error) {
    return error->code == 0 && error->pipe_exists == 1 && error->message[0] == '\0';
}

static int is_refusal(unsigned long code, const quillrun_error* error) {
    return code == 87 && error->code == 87 && error->pipe_exists == 1 &&
           strlen(error->message) > 0 && strlen(error->message) < sizeof error->message;
}

/* Well-formed UTF-8 throughout, so a cut text ends on a whole character. */
static int is_utf8(const char* text) {
    const unsigned char* at = (const unsigned char*)text;
    while (*at != 0) {
        int length = *at < 0x80             ? 1
                     : (*at & 0xE0) == 0xC0 ? 2
                     : (*at & 0xF0) == 0xE0 ? 3
                     : (*at & 0xF8) == 0xF0 ? 4
                                            : 0;
        if (length == 0) {
            return 0;
        }
        for (int i = 1; i < length; ++i) {
            if ((at[i] & 0xC0) != 0x80) {
                return 0;
            }
        }
        at += length;
    }
    return 1;
}

static void unique_name(char* out, size_t size, const char* what) {
    static unsigned counter;
    /* A UTF-8 letter in every name: the conversion to wide names is on every path. */
    snprintf(out, size, "quillrun-c-\xC3\xBC-%s-%lu-%u", what, test_process_id(), ++counter);
}

enum { kLimit = 1024 };

/* The server end: echoes every message, answers a dropped one with an empty
 * message, and lets its client go after `messages` of them. */
typedef struct server_run {
    quillrun_endpoint* endpoint;
    int messages;
    int dropped;
    int states_ok;
    unsigned long failure;
} server_run;

static void serve(void* argument) {
    server_run* run = (server_run*)argument;
    quillrun_error error = poisoned();
    run->failure = quillrun_connect(run->endpoint, &error);
    run->states_ok = run->failure == 0 && is_cleared(&error) && quillrun_state(run->endpoint) == 5;
    for (int i = 0; i < run->messages && run->failure == 0; ++i) {
        unsigned char* data = NULL;
        int size = -1;
        run->failure = quillrun_read(run->endpoint, &data, &size, &error);
        if (run->failure != 0) {
            break;
        }
        if (data == NULL) {
            run->dropped += size == 0;
        }
        run->failure = quillrun_write(run->endpoint, data, size, &error);
        quillrun_free_buffer(run->endpoint, &data);
        run->states_ok = run->states_ok && data == NULL;
    }
    quillrun_disconnect(run->endpoint, &error);
    run->states_ok = run->states_ok && quillrun_state(run->endpoint) == 15;
}

/* Sends `size` bytes of a pattern and checks that the echo is the same. */
static void round_trip(quillrun_endpoint* client, int size) {
    unsigned char* message = malloc((size_t)size + 1);
    for (int i = 0; i < size; ++i) {
        message[i] = (unsigned char)(i * 7 + 1);
    }
    quillrun_error error = poisoned();
    CHECK(quillrun_write(client, size == 0 ? NULL : message, size, &error) == 0);
    CHECK(is_cleared(&error));
    CHECK(quillrun_state(client) == 13); /* Flushed */
    unsigned char* reply = NULL;
    int length = -1;
    error = poisoned();
    CHECK(quillrun_read(client, &reply, &length, &error) == 0);
    CHECK(is_cleared(&error));
    CHECK(quillrun_state(client) == 9); /* ReadDone */
    CHECK(length == size && reply != NULL);
    if (reply != NULL && length == size) {
        CHECK(memcmp(reply, message, (size_t)size) == 0);
    }
    quillrun_free_buffer(client, &reply);
    CHECK(reply == NULL);
    free(message);
}

static void conversation(void) {
    char name[128];
    unique_name(name, sizeof name, "conversation");
    quillrun_endpoint* server = NULL;
    quillrun_error error = poisoned();
    CHECK(quillrun_server_new(name, 65536, 65536, kLimit, 1, &server, &error) == 0);
    CHECK(is_cleared(&error));
    if (server == NULL) {
        return;
    }
    CHECK(quillrun_state(server) == 3); /* Created */
    int connected = -1;
    CHECK(quillrun_try_connect(server, &connected, NULL) == 0 && connected == 1);

    server_run run = {server, 5, 0, 0, 0};
    test_thread thread;
    CHECK(test_thread_start(&thread, serve, &run));

    quillrun_endpoint* client = NULL;
    error = poisoned();
    CHECK(quillrun_client_new(name, NULL, &client, &error) == 0);
    CHECK(is_cleared(&error));
    CHECK(quillrun_state(client) == 0); /* Idle */
    error = poisoned();
    CHECK(quillrun_connect(client, &error) == 0);
    CHECK(is_cleared(&error));
    CHECK(quillrun_state(client) == 7); /* Opened */

    round_trip(client, 5);
    round_trip(client, 0);
    round_trip(client, kLimit);

    /* One over the server's limit: dropped there, answered with nothing. */
    unsigned char* over = calloc(kLimit + 1, 1);
    CHECK(quillrun_write(client, over, kLimit + 1, NULL) == 0);
    free(over);
    unsigned char* reply = NULL;
    int length = -1;
    CHECK(quillrun_read(client, &reply, &length, NULL) == 0);
    CHECK(reply != NULL && length == 0);
    quillrun_free_buffer(client, &reply);
    round_trip(client, 1);

    /* The server lets the client go: the client's next read fails. */
    reply = (unsigned char*)"poison";
    length = -1;
    error = poisoned();
    const unsigned long code = quillrun_read(client, &reply, &length, &error);
    CHECK(code != 0 && error.code == code && error.pipe_exists == 1);
    CHECK(strstr(error.message, "Error reading from pipe") != NULL && is_utf8(error.message));
    CHECK(reply == NULL && length == 0);
    CHECK(quillrun_state(client) == 1); /* Failed */

    test_thread_join(&thread);
    CHECK(run.failure == 0 && run.states_ok && run.dropped == 1);

    CHECK(quillrun_close(client, NULL) == 0);
    quillrun_delete(&client);
    CHECK(client == NULL);
    error = poisoned();
    CHECK(quillrun_close(server, &error) == 0 && is_cleared(&error));
    CHECK(quillrun_state(server) == 17); /* Closed */
    quillrun_delete(&server);
    CHECK(server == NULL);
}

static void missing_pipe(void) {
    char name[128];
    unique_name(name, sizeof name, "nobody");
    quillrun_endpoint* client = NULL;
    CHECK(quillrun_client_new(name, ".", &client, NULL) == 0);
    quillrun_error error = poisoned();
    const unsigned long code = quillrun_connect(client, &error);
    CHECK(code == 2 && error.code == 2 && error.pipe_exists == 0);
    CHECK(strstr(error.message, "Error connecting to pipe") != NULL);
    CHECK(strstr(error.message, name) != NULL); /* the UTF-8 name, back as it went in */
    CHECK(quillrun_state(client) == 0);         /* Idle, as the library leaves it */
    int connected = -1;
    error = poisoned();
    CHECK(quillrun_try_connect(client, &connected, &error) == 0 && connected == 0);
    CHECK(is_cleared(&error));
    quillrun_delete(&client);
}

static void creation_failure_with_a_long_text(void) {
    /* An odd number of ASCII characters, then 300 of two bytes: a path too
     * long to create, and a text longer than the record holds, whose last
     * character that fits would be cut in two at the record's end. */
    char name[602] = "x";
    for (int i = 0; i < 300; ++i) {
        name[1 + 2 * i] = '\xC3';
        name[2 + 2 * i] = '\xA9';
    }
    name[601] = '\0';
    quillrun_endpoint* server = (quillrun_endpoint*)&name; /* replaced by NULL */
    quillrun_error error = poisoned();
    const unsigned long code = quillrun_server_new(name, 4096, 4096, kLimit, 1, &server, &error);
    CHECK(code != 0 && error.code == code && error.pipe_exists == 1);
    CHECK(server == NULL);
    CHECK(strncmp(error.message, "Error creating named pipe", 25) == 0);
    CHECK(strlen(error.message) < sizeof error.message && strlen(error.message) > 500);
    CHECK(is_utf8(error.message));
}

static void names_that_are_not_utf8(void) {
    const char* const invalid[] = {"bad-\xFF", "overlong-\xC0\xAF", "surrogate-\xED\xA0\x80",
                                   "cut-\xE2\x82"};
    for (size_t i = 0; i < sizeof invalid / sizeof invalid[0]; ++i) {
        quillrun_endpoint* endpoint = (quillrun_endpoint*)&i;
        quillrun_error error = poisoned();
        CHECK(quillrun_client_new(invalid[i], NULL, &endpoint, &error) == 1113);
        CHECK(error.code == 1113 && error.pipe_exists == 1 && endpoint == NULL);
        CHECK(strstr(error.message, "pipe name") != NULL);
        error = poisoned();
        CHECK(quillrun_client_new("fine", invalid[i], &endpoint, &error) == 1113);
        CHECK(error.code == 1113 && strstr(error.message, "server name") != NULL);
        error = poisoned();
        CHECK(quillrun_server_new(invalid[i], 4096, 4096, kLimit, 1, &endpoint, &error) == 1113);
        CHECK(error.code == 1113 && endpoint == NULL);
    }
}

/* A null endpoint or required pointer is refused with 87 and touches
 * nothing; without an error record only the code comes back. */
static void null_arguments(void) {
    quillrun_endpoint* client = NULL;
    CHECK(quillrun_client_new("quillrun-c-null-arguments", NULL, &client, NULL) == 0);
    quillrun_endpoint* untouched = (quillrun_endpoint*)&client;
    quillrun_error error = poisoned();
    CHECK(is_refusal(quillrun_client_new(NULL, NULL, &untouched, &error), &error));
    CHECK(untouched == (quillrun_endpoint*)&client);
    error = poisoned();
    CHECK(is_refusal(quillrun_client_new("name", NULL, NULL, &error), &error));
    error = poisoned();
    CHECK(is_refusal(quillrun_server_new(NULL, 4096, 4096, kLimit, 1, &untouched, &error), &error));
    CHECK(untouched == (quillrun_endpoint*)&client);
    error = poisoned();
    CHECK(is_refusal(quillrun_server_new("name", 4096, 4096, kLimit, 1, NULL, &error), &error));

    error = poisoned();
    CHECK(is_refusal(quillrun_connect(NULL, &error), &error));
    error = poisoned();
    CHECK(is_refusal(quillrun_disconnect(NULL, &error), &error));
    error = poisoned();
    CHECK(is_refusal(quillrun_close(NULL, &error), &error));
    int connected = -1;
    error = poisoned();
    CHECK(is_refusal(quillrun_try_connect(NULL, &connected, &error), &error) && connected == -1);
    error = poisoned();
    CHECK(is_refusal(quillrun_try_connect(client, NULL, &error), &error));

    const unsigned char byte = 1;
    error = poisoned();
    CHECK(is_refusal(quillrun_write(NULL, &byte, 1, &error), &error));
    error = poisoned();
    CHECK(is_refusal(quillrun_write(client, NULL, 1, &error), &error));
    error = poisoned();
    CHECK(is_refusal(quillrun_write(client, &byte, -1, &error), &error));

    unsigned char* data = (unsigned char*)"poison";
    int size = -7;
    error = poisoned();
    CHECK(is_refusal(quillrun_read(NULL, &data, &size, &error), &error));
    CHECK(size == -7);
    error = poisoned();
    CHECK(is_refusal(quillrun_read(client, NULL, &size, &error), &error) && size == -7);
    error = poisoned();
    CHECK(is_refusal(quillrun_read(client, &data, NULL, &error), &error));

    CHECK(quillrun_connect(NULL, NULL) == 87);
    CHECK(quillrun_write(client, NULL, 1, NULL) == 87);
    CHECK(quillrun_state(NULL) == -1);
    CHECK(quillrun_state(client) == 0); /* the refused calls left it as it was */

    quillrun_free_buffer(NULL, &data);
    quillrun_free_buffer(client, NULL);
    unsigned char* none = NULL;
    quillrun_free_buffer(client, &none);
    CHECK(none == NULL);
    quillrun_delete(NULL);
    quillrun_delete(&client);
    CHECK(client == NULL);
    quillrun_delete(&client);
}

static void buffer_sizes_past_32_bits(void) {
    if (sizeof(unsigned long) <= 4) {
        printf("  skipped: unsigned long is 32 bits here\n");
        return;
    }
    quillrun_endpoint* server = NULL;
    quillrun_error error = poisoned();
    const unsigned long huge = (unsigned long)0xFFFFFFFFu + 1u;
    CHECK(is_refusal(quillrun_server_new("name", huge, 4096, kLimit, 1, &server, &error), &error));
    error = poisoned();
    CHECK(is_refusal(quillrun_server_new("name", 4096, huge, kLimit, 1, &server, &error), &error));
}

/* A server endpoint and a client endpoint of the pipe `name`, connected in
 * this thread: the client opens the instance before the server waits. */
static int connected_pair(const char* name, quillrun_endpoint** server,
                          quillrun_endpoint** client) {
    *server = NULL;
    *client = NULL;
    const int made = quillrun_server_new(name, 65536, 65536, kLimit, 1, server, NULL) == 0 &&
                     quillrun_client_new(name, NULL, client, NULL) == 0 &&
                     quillrun_connect(*client, NULL) == 0 && quillrun_connect(*server, NULL) == 0;
    CHECK(made);
    return made;
}

/* Generous: only a hang reaches it. */
enum { kTries = 60000 };

/* Cancels the thread's call, trying again while the thread has not reached
 * it yet. 1 once a cancel landed. */
static int cancel_when_in_call(const quillrun_thread* thread) {
    for (int i = 0; i < kTries; ++i) {
        const unsigned long code = quillrun_cancel(thread, NULL);
        if (code == QUILLRUN_SUCCESS) {
            return 1;
        }
        CHECK(code == QUILLRUN_ERROR_NOT_FOUND);
        test_yield();
    }
    return 0;
}

/* A thread that takes its own handle, then makes one blocking call that is
 * cancelled and, after it, the call again and a read of what follows. */
typedef struct cancelled_call {
    quillrun_endpoint* endpoint;
    int connect; /* the call: 1 a server's connect, 0 a read */
    quillrun_thread* thread;
    test_event ready;
    unsigned long code;
    quillrun_error error;
    int state;
    int nothing_delivered;
    unsigned long next_code;
    unsigned char* next;
    int next_size;
} cancelled_call;

static void call_to_cancel(void* argument) {
    cancelled_call* call = (cancelled_call*)argument;
    quillrun_error error = poisoned();
    CHECK(quillrun_thread_new(&call->thread, &error) == 0 && is_cleared(&error));
    test_event_set(&call->ready);
    unsigned char* data = (unsigned char*)"poison";
    int size = -1;
    call->error = poisoned();
    if (call->connect) {
        call->code = quillrun_connect(call->endpoint, &call->error);
        call->nothing_delivered = 1;
    } else {
        call->code = quillrun_read(call->endpoint, &data, &size, &call->error);
        call->nothing_delivered = data == NULL && size == 0;
    }
    call->state = quillrun_state(call->endpoint);
    if (call->connect) {
        call->next_code = quillrun_connect(call->endpoint, NULL);
    }
    if (call->next_code == 0) {
        call->next_code = quillrun_read(call->endpoint, &call->next, &call->next_size, NULL);
    }
    quillrun_thread_delete(&call->thread);
    CHECK(call->thread == NULL);
}

/* A blocked call of one thread, cancelled from another, fails with 995 and
 * leaves the endpoint as documented: a cancelled read took nothing, a
 * server whose connect was cancelled connects the next client. */
static void cancel_from_another_thread(void) {
    for (int connect = 0; connect <= 1; ++connect) {
        char name[128];
        unique_name(name, sizeof name, connect ? "cancel-connect" : "cancel-read");
        quillrun_endpoint* server = NULL;
        quillrun_endpoint* client = NULL;
        if (!connected_pair(name, &server, &client)) {
            return;
        }
        cancelled_call call;
        memset(&call, 0, sizeof call);
        call.connect = connect;
        call.endpoint = connect ? server : client;
        if (connect) {
            /* The server lets its client go and waits for the next. */
            CHECK(quillrun_disconnect(server, NULL) == 0);
            quillrun_delete(&client);
        }
        test_event_init(&call.ready);
        test_thread thread;
        CHECK(test_thread_start(&thread, call_to_cancel, &call));
        test_event_wait(&call.ready);
        if (cancel_when_in_call(call.thread)) {
            /* What follows the cancel: a client for the server's next
             * connect, then one message to the thread's read. */
            if (connect) {
                CHECK(quillrun_client_new(name, NULL, &client, NULL) == 0);
                CHECK(quillrun_connect(client, NULL) == 0);
            }
            quillrun_endpoint* sender = connect ? client : server;
            CHECK(quillrun_write(sender, "after", 5, NULL) == 0);
        } else {
            CHECK(!"the cancel landed");
            quillrun_close(call.endpoint, NULL);
        }
        test_thread_join(&thread);
        CHECK(call.code == QUILLRUN_ERROR_OPERATION_ABORTED);
        CHECK(call.error.code == 995 && call.error.pipe_exists == 1);
        CHECK(strlen(call.error.message) > 0 && is_utf8(call.error.message));
        CHECK(call.state == 1); /* Failed */
        CHECK(call.nothing_delivered);
        CHECK(call.next_code == 0 && call.next_size == 5 && call.next != NULL);
        if (call.next != NULL && call.next_size == 5) {
            CHECK(memcmp(call.next, "after", 5) == 0);
        }
        quillrun_free_buffer(call.endpoint, &call.next);
        quillrun_delete(&client);
        quillrun_delete(&server);
        test_event_destroy(&call.ready);
    }
}

/* A cancel that finds the thread in no call, here the calling thread's own,
 * says so and is not kept for the thread's next call. */
static void cancel_of_a_thread_in_no_call(void) {
    quillrun_thread* self = NULL;
    CHECK(quillrun_thread_new(&self, NULL) == 0 && self != NULL);
    quillrun_error error = poisoned();
    CHECK(quillrun_cancel(self, &error) == QUILLRUN_ERROR_NOT_FOUND);
    CHECK(error.code == 1168 && strlen(error.message) > 0);

    char name[128];
    unique_name(name, sizeof name, "no-call");
    quillrun_endpoint* server = NULL;
    quillrun_endpoint* client = NULL;
    if (connected_pair(name, &server, &client)) {
        /* The write waits until the server reads, in another thread. */
        server_run run = {server, 1, 0, 0, 0};
        test_thread thread;
        CHECK(test_thread_start(&thread, serve, &run));
        round_trip(client, 3);
        test_thread_join(&thread);
        CHECK(run.failure == 0);
    }
    quillrun_delete(&client);
    quillrun_delete(&server);

    error = poisoned();
    CHECK(is_refusal(quillrun_cancel(NULL, &error), &error));
    error = poisoned();
    CHECK(is_refusal(quillrun_thread_new(NULL, &error), &error));
    quillrun_thread_delete(&self);
    CHECK(self == NULL);
    quillrun_thread_delete(&self);
    quillrun_thread_delete(NULL);
}

/* One thread deletes an endpoint while another is blocked in a read of it:
 * the read ends as a close ends it, and the endpoint goes once it returned
 * (a sanitizer or valgrind sees any use of it after that). */
typedef struct deleted_read {
    quillrun_endpoint* client;
    unsigned long code;
    unsigned char* data;
    int size;
} deleted_read;

static void read_while_deleted(void* argument) {
    deleted_read* read = (deleted_read*)argument;
    read->data = (unsigned char*)"poison";
    read->size = -1;
    read->code = quillrun_read(read->client, &read->data, &read->size, NULL);
    /* Nothing more on the endpoint: it is gone. */
}

static void delete_during_a_blocked_read(void) {
    char name[128];
    unique_name(name, sizeof name, "delete");
    quillrun_endpoint* server = NULL;
    quillrun_endpoint* client = NULL;
    if (!connected_pair(name, &server, &client)) {
        return;
    }
    deleted_read read = {client, 0, NULL, 0};
    test_thread thread;
    CHECK(test_thread_start(&thread, read_while_deleted, &read));
    /* Reading (8): the thread is in the call, about to wait or waiting. */
    int tries = 0;
    while (quillrun_state(client) != 8 && ++tries < kTries) {
        test_yield();
    }
    CHECK(tries < kTries);
    quillrun_delete(&client);
    CHECK(client == NULL);
    test_thread_join(&thread);
    CHECK(read.code != 0 && read.code != QUILLRUN_ERROR_OPERATION_ABORTED);
    CHECK(read.data == NULL && read.size == 0);
    /* The server's end sees its client gone. */
    unsigned char* data = NULL;
    int size = 0;
    CHECK(quillrun_read(server, &data, &size, NULL) == QUILLRUN_ERROR_BROKEN_PIPE);
    quillrun_delete(&server);
}

static void version_of_the_loaded_library(void) {
    const unsigned long loaded = quillrun_version();
    printf("  loaded version %lu.%lu.%lu (this header's %s)\n", loaded / 1000000UL,
           loaded / 1000UL % 1000UL, loaded % 1000UL, QUILLRUN_VERSION_STRING);
    CHECK(loaded == QUILLRUN_VERSION_NUMBER);
    char text[32];
    snprintf(text, sizeof text, "%d.%d.%d", QUILLRUN_VERSION_MAJOR, QUILLRUN_VERSION_MINOR,
             QUILLRUN_VERSION_PATCH);
    CHECK(strcmp(text, QUILLRUN_VERSION_STRING) == 0);
}

/* Hosts in other languages look the functions up by their names, which
 * must therefore be plain (cdecl, not decorated). */
static void exports_by_plain_names(void) {
    static const char* const names[] = {
        "quillrun_server_new",     "quillrun_client_new",    "quillrun_connect",
        "quillrun_try_connect",    "quillrun_disconnect",    "quillrun_close",
        "quillrun_write",          "quillrun_read",          "quillrun_free_buffer",
        "quillrun_state",          "quillrun_delete",        "quillrun_thread_new",
        "quillrun_cancel",         "quillrun_thread_delete", "quillrun_version",
        "quillrun_set_read_limit",
    };
    for (size_t i = 0; i < sizeof names / sizeof names[0]; ++i) {
        if (!test_exports(names[i])) {
            CHECK(!"exported by its plain name");
            fprintf(stderr, "  %s\n", names[i]);
        }
    }
}

int main(void) {
    static const struct {
        const char* name;
        void (*run)(void);
    } cases[] = {
        {"conversation", conversation},
        {"missing_pipe", missing_pipe},
        {"creation_failure_with_a_long_text", creation_failure_with_a_long_text},
        {"names_that_are_not_utf8", names_that_are_not_utf8},
        {"null_arguments", null_arguments},
        {"buffer_sizes_past_32_bits", buffer_sizes_past_32_bits},
        {"exports_by_plain_names", exports_by_plain_names},
        {"cancel_from_another_thread", cancel_from_another_thread},
        {"cancel_of_a_thread_in_no_call", cancel_of_a_thread_in_no_call},
        {"delete_during_a_blocked_read", delete_during_a_blocked_read},
        {"version_of_the_loaded_library", version_of_the_loaded_library},
    };
    int failed_cases = 0;
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        const int before = failed_checks;
        printf("case %s\n", cases[i].name);
        fflush(stdout);
        cases[i].run();
        if (failed_checks != before) {
            ++failed_cases;
            printf("  FAILED\n");
        }
    }
    printf("%d of %d cases failed\n", failed_cases, (int)(sizeof cases / sizeof cases[0]));
    return failed_cases;
}
