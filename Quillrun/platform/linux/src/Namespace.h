// The machine's pipe namespace, in Linux's abstract socket namespace: which
// instances a pipe has, who owns it, and which instance listens.
//
// Every name here is an abstract AF_UNIX address (unix(7)): there is no file,
// so nothing to link, replace, lock, change the mode of or leave behind, and
// nothing anyone must create first. A pipe's names start with <pipe>, its
// prefix: a tag, the namespace (QUILLRUN_PIPE_NAMESPACE, for sandboxes and
// tests) and the digest of the pipe's key (PipePath.h).
//
//   <pipe> N            the pipe's name. bind() gives a free abstract name to
//                       whoever asks first, whatever the account, and the
//                       kernel frees it the moment its last descriptor
//                       closes, also when its process is killed. Bound by the
//                       first process to create an instance and held while
//                       that process has one: its account owns the pipe.
//   <pipe> P <created> <parameters>
//                       one per instance, for its whole life: what clients
//                       and later creators need to know of it (to size
//                       their rings and waits, to check a later instance's
//                       direction and the limit). <created> orders the
//                       instances. Its access policy is not published: the
//                       server tells each client alone what its account
//                       may do (Handshake.h).
//   <pipe> L <since> <created> <nonce>
//                       the instance's listener, bound only while the
//                       instance listens; <since> is when it began to, so the
//                       one listening longest sorts first. The nonce, from
//                       getrandom, is what makes the name one that no other
//                       account can bind before us.
//
// Any account may bind any free name, so no name is believed for what it
// says: only sockets that the pipe's owner created count, as the kernel
// reports their owners (ListAbstractListeners); no create of another
// account, root's included, joins the pipe; and a client checks
// the account of the listener it actually reached (SO_PEERCRED) before it
// sends anything. Every account may connect to every abstract name, so the
// server checks each client's account itself when it takes the connection
// (Connection.cpp), and a client it refuses is told so there, as CreateFile
// is told 5 on Windows.
//
// The scope is the network namespace: processes that share one see the same
// pipes, as on one Windows machine; a container with a network namespace of
// its own has pipes of its own.
#ifndef QUILLRUN_LINUX_NAMESPACE_H
#define QUILLRUN_LINUX_NAMESPACE_H

#include "PipeNames.h"
#include "Security.h"
#include "UniqueFd.h"

#include <win32_api.h>

#include <sys/types.h>
#include <sys/un.h>

#include <memory>
#include <string>
#include <vector>

namespace qrlinux {

// What CreateNamedPipeW was given, as every instance publishes it.
struct InstanceParameters {
    DWORD pipeType = 0; // PIPE_TYPE_MESSAGE or PIPE_TYPE_BYTE
    DWORD openMode = 0; // PIPE_ACCESS_* of the server end
    DWORD maxInstances = 0;
    DWORD defaultTimeOut = 0;
    DWORD inBufferSize = 0;
    DWORD outBufferSize = 0;
};

struct InstanceView {
    std::string created;
    uid_t account = 0;
    InstanceParameters parameters;
};

struct ListenerView {
    std::string address; // the abstract name to connect to
    std::string created; // the instance it belongs to
    uid_t account = 0;
    // False once its instance has shut it down to take a connection: it
    // refuses connects, and its instance either serves that client or
    // listens again under a new name.
    bool takesConnects = true;
    bool idle = false; // takes connects, and nobody is queued on it
};

// A pipe as its owner made it: instances and listeners of any other account
// are left out, whatever their names say.
struct PipeView {
    bool named = false; // someone holds the pipe's name
    uid_t owner = 0;
    std::vector<InstanceView> instances; // oldest first
    std::vector<ListenerView> listeners; // listening longest first, those taking a connection too

    const InstanceView* InstanceOf(const ListenerView& listener) const;
};

// ERROR_SUCCESS with the view of the pipe with this prefix, or
// ERROR_NOT_SUPPORTED when the kernel does not list sockets.
DWORD LookUpPipe(const std::string& prefix, PipeView& view);

// The pipe's name, bound by this process; the instances of this process
// share it, and it is freed with the last of them.
struct PipeName;

struct InstanceRequest {
    std::string prefix;
    InstanceParameters parameters;
    AccessPolicy policy;
    bool firstInstance = false; // FILE_FLAG_FIRST_PIPE_INSTANCE
};

// The sockets of one instance, as its server holds them.
struct InstanceSockets {
    std::string prefix;
    std::string created;
    std::shared_ptr<PipeName> name; // null while another process holds it
    UniqueFd presence;
    // Bound while the instance listens. Shared, so that a ConnectNamedPipe
    // blocked on it never polls a descriptor number that was reused.
    std::shared_ptr<UniqueFd> listener;
    std::string since; // when the present or the last listener began
};

// Creates an instance that listens: ERROR_SUCCESS, or 5 (another account
// holds the pipe's name, a first instance was asked for of a name that is
// held, or another direction than the first instance's), 231 (the first instance's limit reached),
// or what the kernel said. An
// instance shares the name with the other instances of this process, so that the name lasts as long
// as any of them.
DWORD CreateInstance(const InstanceRequest& request, InstanceSockets& instance);

// Lets the instance listen with a new listener. `keepPlace` keeps its place
// in the queue (a client that failed its handshake does not cost the
// instance its turn); otherwise it queues now, as after DisconnectNamedPipe.
// Takes the pipe's name too when nobody holds it any more.
DWORD StartListening(InstanceSockets& instance, bool keepPlace);

// Stops listening: no client gets in from now on, the one queued (if any)
// can still be accepted from the descriptor returned.
std::shared_ptr<UniqueFd> StopListening(InstanceSockets& instance);

} // namespace qrlinux

#endif
