/* The C interface serving many clients at once, one endpoint per thread:
 * 16 server threads, each with an instance of one pipe, echo every message;
 * 16 client threads at once connect, check the echo of every message byte
 * for byte, leave and come again. A farewell message then ends each server.
 * Run with no arguments; the exit status is the number of failed checks. */
#include "TestPlatform.h"

#include <quillrun_c.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

enum { kServers = 16, kClients = 16, kRounds = 4, kMessages = 8, kLimit = 1 << 20 };

static const char kFarewell[] = "farewell";

/* What one thread saw go wrong, read by the main thread after the join. */
typedef struct tally {
    int failures;
    unsigned long last_code;
} tally;

static void fail(tally* into, unsigned long code) {
    ++into->failures;
    into->last_code = code;
}

typedef struct server_thread {
    quillrun_endpoint* endpoint;
    int clients;
    tally seen;
} server_thread;

/* Echoes every message of one client after another, until a farewell. */
static void serve(void* argument) {
    server_thread* self = (server_thread*)argument;
    for (;;) {
        const unsigned long connected = quillrun_connect(self->endpoint, NULL);
        if (connected != 0) {
            fail(&self->seen, connected);
            return;
        }
        ++self->clients;
        for (;;) {
            unsigned char* data = NULL;
            int size = 0;
            if (quillrun_read(self->endpoint, &data, &size, NULL) != 0) {
                break; /* the client has gone */
            }
            const int farewell =
                size == (int)sizeof kFarewell && memcmp(data, kFarewell, sizeof kFarewell) == 0;
            const unsigned long written =
                farewell ? 0 : quillrun_write(self->endpoint, data, size, NULL);
            quillrun_free_buffer(self->endpoint, &data);
            if (farewell) {
                quillrun_disconnect(self->endpoint, NULL);
                return;
            }
            if (written != 0) {
                break;
            }
        }
        quillrun_disconnect(self->endpoint, NULL);
    }
}

/* A client that comes again the moment it left can find every instance
 * busy, its own not yet listening again, and lose the one that frees to
 * another client that waited too (on Windows as here): it tries again, each
 * try waiting up to 5 s for an instance. */
static unsigned long connect_while_busy(quillrun_endpoint* client) {
    enum { kBusy = 231, kMostTries = 100 };
    unsigned long code = kBusy;
    for (int tries = 0; code == kBusy && tries < kMostTries; ++tries) {
        code = quillrun_connect(client, NULL);
    }
    return code;
}

typedef struct client_thread {
    const char* name;
    int number;
    tally seen;
} client_thread;

/* Sizes from empty to past the rings' 128 KiB; bytes that say whose
 * message each is, so that one delivered to the wrong client is seen. */
static int message_size(int client, int round, int message) {
    return (client * 7919 + round * 4099 + message * 65537) % 300000;
}

static unsigned char message_byte(int client, int message, int at) {
    return (unsigned char)(at * 7 + client * 13 + message);
}

static void converse(void* argument) {
    client_thread* self = (client_thread*)argument;
    for (int round = 0; round < kRounds; ++round) {
        quillrun_endpoint* client = NULL;
        unsigned long code = quillrun_client_new(self->name, NULL, &client, NULL);
        if (code == 0) {
            code = connect_while_busy(client);
        }
        for (int m = 0; m < kMessages && code == 0; ++m) {
            const int size = message_size(self->number, round, m);
            unsigned char* message = malloc((size_t)size + 1);
            for (int i = 0; i < size; ++i) {
                message[i] = message_byte(self->number, m, i);
            }
            code = quillrun_write(client, message, size, NULL);
            unsigned char* echo = NULL;
            int length = -1;
            if (code == 0) {
                code = quillrun_read(client, &echo, &length, NULL);
            }
            if (code == 0 &&
                (length != size || (size > 0 && memcmp(echo, message, (size_t)size) != 0))) {
                fail(&self->seen, 0);
            }
            quillrun_free_buffer(client, &echo);
            free(message);
        }
        if (code != 0) {
            fail(&self->seen, code);
        }
        quillrun_delete(&client);
    }
}

int main(void) {
    char name[128];
    snprintf(name, sizeof name, "quillrun-c-many-clients-%lu", test_process_id());
    int failed = 0;
    server_thread servers[kServers];
    test_thread server_threads[kServers];
    memset(servers, 0, sizeof servers);
    for (int i = 0; i < kServers; ++i) {
        quillrun_error error;
        if (quillrun_server_new(name, 65536, 65536, kLimit, 1, &servers[i].endpoint, &error) != 0 ||
            !test_thread_start(&server_threads[i], serve, &servers[i])) {
            fprintf(stderr, "server %d: %s (code %lu)\n", i, error.message, error.code);
            return 1;
        }
    }
    client_thread clients[kClients];
    test_thread client_threads[kClients];
    for (int i = 0; i < kClients; ++i) {
        clients[i].name = name;
        clients[i].number = i;
        clients[i].seen.failures = 0;
        if (!test_thread_start(&client_threads[i], converse, &clients[i])) {
            return 1;
        }
    }
    for (int i = 0; i < kClients; ++i) {
        test_thread_join(&client_threads[i]);
        if (clients[i].seen.failures != 0) {
            fprintf(stderr, "client %d: %d failures, the last code %lu\n", i,
                    clients[i].seen.failures, clients[i].seen.last_code);
            failed += clients[i].seen.failures;
        }
    }
    /* One farewell reaches each server: a server that has had it listens no more. */
    for (int i = 0; i < kServers; ++i) {
        quillrun_endpoint* client = NULL;
        if (quillrun_client_new(name, NULL, &client, NULL) != 0 ||
            connect_while_busy(client) != 0 ||
            quillrun_write(client, kFarewell, (int)sizeof kFarewell, NULL) != 0) {
            fprintf(stderr, "farewell %d not delivered\n", i);
            ++failed;
        }
        quillrun_delete(&client);
    }
    int served = 0;
    for (int i = 0; i < kServers; ++i) {
        test_thread_join(&server_threads[i]);
        if (servers[i].seen.failures != 0) {
            fprintf(stderr, "server %d: connect failed with %lu\n", i, servers[i].seen.last_code);
            ++failed;
        }
        served += servers[i].clients;
        quillrun_delete(&servers[i].endpoint);
    }
    if (served != kClients * kRounds + kServers) {
        fprintf(stderr, "%d clients served, not %d\n", served, kClients * kRounds + kServers);
        ++failed;
    }
    printf("%d clients of %d threads served by %d server threads, %d failures\n", served, kClients,
           kServers, failed);
    return failed;
}
