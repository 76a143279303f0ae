/* What the C test needs of the system: one thread beside its own, for the
 * server end of a conversation (each write waits until the peer has read it,
 * so the two ends need two threads), an event one thread waits on until the
 * other sets it, a yield for loops that try again, the process's id, for
 * names no other run uses, and a function of the C interface found by its
 * plain name, as a host of another language finds it (all inline, so that
 * a test that needs only some of them builds without a warning). */
#ifndef QUILLRUN_C_TESTPLATFORM_H
#define QUILLRUN_C_TESTPLATFORM_H

#if defined(_WIN32)
#include <windows.h>

typedef struct test_thread {
    HANDLE handle;
    void (*body)(void*);
    void* argument;
} test_thread;

static inline DWORD WINAPI test_thread_trampoline(LPVOID thread) {
    test_thread* self = (test_thread*)thread;
    self->body(self->argument);
    return 0;
}

static inline int test_thread_start(test_thread* thread, void (*body)(void*), void* argument) {
    thread->body = body;
    thread->argument = argument;
    thread->handle = CreateThread(NULL, 0, test_thread_trampoline, thread, 0, NULL);
    return thread->handle != NULL;
}

static inline void test_thread_join(test_thread* thread) {
    WaitForSingleObject(thread->handle, INFINITE);
    CloseHandle(thread->handle);
}

typedef struct test_event {
    HANDLE handle;
} test_event;

static inline void test_event_init(test_event* event) {
    event->handle = CreateEventA(NULL, TRUE, FALSE, NULL);
}

static inline void test_event_set(test_event* event) {
    SetEvent(event->handle);
}

static inline void test_event_wait(test_event* event) {
    WaitForSingleObject(event->handle, INFINITE);
}

static inline void test_event_destroy(test_event* event) {
    CloseHandle(event->handle);
}

static inline void test_yield(void) {
    Sleep(1);
}

static inline unsigned long test_process_id(void) {
    return (unsigned long)GetCurrentProcessId();
}

static inline int test_exports(const char* name) {
    return GetProcAddress(GetModuleHandleA("QuillrunC.dll"), name) != NULL;
}
#else
#include <dlfcn.h>
#include <pthread.h>
#include <time.h>
#include <unistd.h>

typedef struct test_thread {
    pthread_t handle;
    void (*body)(void*);
    void* argument;
} test_thread;

static inline void* test_thread_trampoline(void* thread) {
    test_thread* self = (test_thread*)thread;
    self->body(self->argument);
    return NULL;
}

static inline int test_thread_start(test_thread* thread, void (*body)(void*), void* argument) {
    thread->body = body;
    thread->argument = argument;
    return pthread_create(&thread->handle, NULL, test_thread_trampoline, thread) == 0;
}

static inline void test_thread_join(test_thread* thread) {
    pthread_join(thread->handle, NULL);
}

typedef struct test_event {
    pthread_mutex_t mutex;
    pthread_cond_t set;
    int is_set;
} test_event;

static inline void test_event_init(test_event* event) {
    pthread_mutex_init(&event->mutex, NULL);
    pthread_cond_init(&event->set, NULL);
    event->is_set = 0;
}

static inline void test_event_set(test_event* event) {
    pthread_mutex_lock(&event->mutex);
    event->is_set = 1;
    pthread_cond_broadcast(&event->set);
    pthread_mutex_unlock(&event->mutex);
}

static inline void test_event_wait(test_event* event) {
    pthread_mutex_lock(&event->mutex);
    while (!event->is_set) {
        pthread_cond_wait(&event->set, &event->mutex);
    }
    pthread_mutex_unlock(&event->mutex);
}

static inline void test_event_destroy(test_event* event) {
    pthread_cond_destroy(&event->set);
    pthread_mutex_destroy(&event->mutex);
}

static inline void test_yield(void) {
    const struct timespec millisecond = {0, 1000000};
    nanosleep(&millisecond, NULL);
}

static inline unsigned long test_process_id(void) {
    return (unsigned long)getpid();
}

static inline int test_exports(const char* name) {
    void* self = dlopen(NULL, RTLD_NOW);
    const int found = self != NULL && dlsym(self, name) != NULL;
    if (self != NULL) {
        dlclose(self);
    }
    return found;
}
#endif

#endif
