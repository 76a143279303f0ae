// The machine-wide pipe namespace: where each pipe's instances live on disk,
// how a live instance is told from a dead one, and who may add instances.
//
// Layout under the root (QUILLRUN_PIPE_ROOT, or /tmp/.quillrun-pipes when it
// is unset), which is sticky and writable by every account like /tmp. No
// directory that holds an account's instances belongs to anyone else, so
// only that account and root may rename or remove them:
//
//   <root>/<digest>.lock        creators of a pipe's instances (PipePath.h
//                               names the digest) serialise on an flock of
//                               it; any account may make it, and its maker
//                               removing it lets a waiter in early, nothing
//                               more
//   <root>/<digest>.<uid>/      the instances one account has added, owned by
//                               that account, so nobody else can add to them
//   .../<stamp>.i               an instance's info file: its parameters and
//                               access policy. Its server holds an OFD lock
//                               on byte 0 for the instance's life, so the
//                               kernel drops it the moment the process dies:
//                               a file without that lock is stale. Byte 1 is
//                               the claim lock (Connection.cpp).
//   .../<stamp>.s               the instance's listening socket; <stamp>
//                               starts with the creation time, so names sort
//                               oldest first.
//
// The root's owner could remove everything in it, so a root owned by
// another account than root or the caller, or writable by others without
// the sticky bit, is refused: no instance is created there and no pipe is
// found there. The layer creates a missing root itself, owned by whoever
// comes first; on a machine several accounts share, root should create it
// at boot, e.g. with the systemd-tmpfiles line
//   d /tmp/.quillrun-pipes 1777 root root -
//
// Stale files are removed by the next creator of the same name that may
// (their account, or root); until then every reader skips them.
#ifndef QUILLRUN_LINUX_NAMESPACE_H
#define QUILLRUN_LINUX_NAMESPACE_H

#include "Security.h"
#include "UniqueFd.h"

#include <win32_api.h>

#include <sys/types.h>
#include <sys/un.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace qrlinux {

// The fixed part of an info file; the serialised AccessPolicy follows it.
struct InstanceInfo {
    std::uint32_t magic;
    std::uint32_t serverPid;
    std::uint32_t ownerUid; // the account the pipe belongs to
    std::uint32_t pipeType; // PIPE_TYPE_MESSAGE or PIPE_TYPE_BYTE
    std::uint32_t openMode; // PIPE_ACCESS_* of the server end
    std::uint32_t maxInstances;
    std::uint32_t defaultTimeOut;
    std::uint32_t inBufferSize;
    std::uint32_t outBufferSize;
    std::uint32_t listenCount; // rewritten each time the instance listens again
    std::uint32_t policySize;
};

// What CreateNamedPipeW asks for.
struct InstanceRequest {
    std::string digest;
    InstanceInfo info;
    AccessPolicy policy;
    bool firstInstance; // FILE_FLAG_FIRST_PIPE_INSTANCE
};

// The files of one instance, as its server holds them.
struct InstanceFiles {
    UniqueFd directory; // <root>/<digest>.<uid>
    UniqueFd info;      // read-write, holding the liveness lock
    UniqueFd listener;  // bound, listening, non-blocking
    std::string digest;
    std::string stamp;
    sockaddr_un address{};
    socklen_t addressLength = 0;
};

// Creates and publishes an instance: ERROR_SUCCESS, or 5 (another account's
// live pipe of that name, or the first-instance flag refused), 231 (its
// maximum reached), or what the file system said.
DWORD CreateInstance(const InstanceRequest& request, InstanceFiles& files);

// Unpublishes an instance, and removes the directories it leaves empty.
// The descriptors stay open: calls blocked on them may still be running.
void RemoveInstance(InstanceFiles& files);

// Removes what servers that died without closing left behind, wherever
// this account may remove it. Every process runs it once, before its first
// instance, so that stale files never pile up for names nobody reuses.
void SweepStaleInstances();

// Tells waiters (inotify on the account directory) that an instance
// listens again.
void AnnounceListening(InstanceFiles& files);

// An instance a client may try: the oldest first.
struct Candidate {
    std::string stamp;
    std::string owner; // the uid of the account directory
    std::shared_ptr<UniqueFd> directory;
};

// The published instances of a pipe, oldest first, stale ones included
// (only a connect tells for sure). ERROR_FILE_NOT_FOUND when the name has
// no account directory, or the root is missing or refused.
DWORD ListCandidates(const std::string& digest, std::vector<Candidate>& candidates);

// The root, first, and the pipe's account directories, which a waiter
// watches: every instance that appears or listens again changes one of
// them (a new account directory appears in the root as "<digest>.<uid>").
std::vector<std::string> WatchedDirectories(const std::string& digest);

// Opens a candidate's info file for reading; false when it is gone.
bool OpenInfo(const Candidate& candidate, UniqueFd& info);
bool ReadInfo(int infoFd, InstanceInfo& info, AccessPolicy& policy);
bool InstanceIsLive(int infoFd);

// The claim lock: shared by clients while they connect, exclusive while the
// server takes a client off its listener and plugs it again.
void LockClaim(int infoFd, bool exclusive);
void UnlockClaim(int infoFd);

// The socket address of a file in a directory held open: the plain path
// when it fits in sun_path, else the same file through /proc/self/fd.
bool AddressIn(int directoryFd, const std::string& directoryPath, const std::string& name,
               sockaddr_un& address, socklen_t& length);
std::string DirectoryPathOf(const std::string& digest, const std::string& owner);

} // namespace qrlinux

#endif
