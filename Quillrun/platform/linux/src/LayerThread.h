// Starting one of the layer's own threads (DiscardThread.h, ListenerWatch.h).
#ifndef QUILLRUN_LINUX_LAYERTHREAD_H
#define QUILLRUN_LINUX_LAYERTHREAD_H

#include <signal.h>

#include <thread>
#include <utility>

namespace qrlinux {

// Starts `work` on a detached thread that takes none of the process's
// signals: they belong to the host's threads, as a host that blocks them
// and takes them with sigwait expects. False when no thread can be had.
template <class Work> bool StartLayerThread(Work work) {
    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous); // the new thread inherits it
    bool started = true;
    try {
        std::thread(std::move(work)).detach();
    } catch (...) {
        started = false;
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return started;
}

} // namespace qrlinux

#endif
