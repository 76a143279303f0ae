// The machine-wide pipe namespace: where each pipe's instances live on disk,
// how a live instance is told from a dead one, and who may add instances.
#include "Namespace.h"

#include "Errors.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace qrlinux {

namespace {

constexpr const char* kDefaultRoot = "/tmp/.quillrun-pipes";
constexpr std::uint32_t kInfoMagic = 0x49505251; // "QRPI"
constexpr mode_t kRootMode = 01777;              // like /tmp: anyone adds, only owners remove
constexpr mode_t kAccountDirectoryMode = 0755;
constexpr mode_t kLockMode = 0666;
constexpr const char* kLockSuffix = ".lock";
constexpr mode_t kInfoMode = 0644;

std::string Root() {
    const char* configured = std::getenv("QUILLRUN_PIPE_ROOT");
    return configured != nullptr && configured[0] != '\0' ? configured : kDefaultRoot;
}

bool EndsWith(const std::string& text, const char* suffix) {
    const std::size_t length = std::strlen(suffix);
    return text.size() >= length && text.compare(text.size() - length, length, suffix) == 0;
}

bool ParseUid(const std::string& name, uid_t& uid) {
    if (name.empty() || name.size() > 10 ||
        !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return false;
    }
    const unsigned long value = std::strtoul(name.c_str(), nullptr, 10);
    uid = static_cast<uid_t>(value);
    return value == uid;
}

// Every name in a directory. The listing reads through a description of its
// own, so that concurrent listings of one directory never share an offset.
std::vector<std::string> ListNames(int directoryFd) {
    std::vector<std::string> names;
    const int own = openat(directoryFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (own < 0) {
        return names;
    }
    DIR* directory = fdopendir(own);
    if (directory == nullptr) {
        ::close(own);
        return names;
    }
    while (const dirent* entry = readdir(directory)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") {
            names.push_back(name);
        }
    }
    closedir(directory);
    return names;
}

// mkdir, with the mode the umask would otherwise have narrowed.
void MakeDirectory(int parentFd, const char* name, mode_t mode) {
    if (mkdirat(parentFd, name, mode) == 0) {
        fchmodat(parentFd, name, mode, 0);
    }
}

UniqueFd OpenDirectory(int parentFd, const char* name) {
    return UniqueFd(openat(parentFd, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
}

// The root, created if asked. One that another account could empty is
// refused: its owner (unless root or the caller), or anyone at all when it
// is writable without the sticky bit, may rename or remove every entry.
DWORD OpenRoot(bool create, UniqueFd& root) {
    const std::string rootPath = Root();
    if (create) {
        MakeDirectory(AT_FDCWD, rootPath.c_str(), kRootMode);
    }
    root = UniqueFd(open(rootPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root.Valid()) {
        return Win32FromErrno(errno);
    }
    struct stat status {};
    if (fstat(root.Get(), &status) != 0) {
        return Win32FromErrno(errno);
    }
    const bool foreignOwner = status.st_uid != 0 && status.st_uid != geteuid();
    const bool openToAll =
        (status.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (status.st_mode & S_ISVTX) == 0;
    if (foreignOwner || openToAll) {
        root.Reset();
        return ERROR_ACCESS_DENIED;
    }
    return ERROR_SUCCESS;
}

// The entry names of one pipe's account directories ("<digest>.<uid>") in
// a listing of the root, with the account each names.
std::vector<std::pair<std::string, uid_t>> AccountsOf(const std::vector<std::string>& rootNames,
                                                      const std::string& digest) {
    std::vector<std::pair<std::string, uid_t>> accounts;
    const std::string prefix = digest + ".";
    for (const std::string& name : rootNames) {
        uid_t uid = 0;
        if (name.compare(0, prefix.size(), prefix) == 0 &&
            ParseUid(name.substr(prefix.size()), uid)) {
            accounts.emplace_back(name, uid);
        }
    }
    return accounts;
}

// An account directory, when it is what its name says: owned by that account.
UniqueFd OpenAccountDirectory(int rootFd, const std::string& name, uid_t uid) {
    UniqueFd account = OpenDirectory(rootFd, name.c_str());
    struct stat status {};
    if (account.Valid() && (fstat(account.Get(), &status) != 0 || status.st_uid != uid)) {
        account.Reset();
    }
    return account;
}

// Takes the pipe's lock, an flock of <root>/<digest>.lock, exclusively;
// ERROR_PIPE_BUSY when `wait` is false and someone else holds it. Whoever
// made the file may remove it, which lets a waiter in early but removes
// nothing else; a file removed while we waited is left for a new one.
DWORD LockName(int rootFd, const std::string& digest, bool wait, UniqueFd& lock) {
    const std::string name = digest + kLockSuffix;
    for (;;) {
        // Never O_CREAT on a file that may be another account's: in a sticky
        // directory the kernel may refuse that (fs.protected_regular), and a
        // FIFO planted there must not block the open.
        lock =
            UniqueFd(openat(rootFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (!lock.Valid() && errno == ENOENT) {
            lock =
                UniqueFd(openat(rootFd, name.c_str(),
                                O_RDONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kLockMode));
            if (!lock.Valid() && errno == EEXIST) {
                continue;
            }
            if (lock.Valid()) {
                fchmod(lock.Get(), kLockMode); // every account locks it, whatever our umask
            }
        }
        if (!lock.Valid()) {
            return Win32FromErrno(errno);
        }
        struct stat status {};
        if (fstat(lock.Get(), &status) != 0 || !S_ISREG(status.st_mode)) {
            lock.Reset();
            return ERROR_ACCESS_DENIED;
        }
        if (RetryOnInterrupt(
                [&] { return flock(lock.Get(), wait ? LOCK_EX : LOCK_EX | LOCK_NB); }) != 0) {
            const int error = errno;
            lock.Reset();
            return error == EWOULDBLOCK ? ERROR_PIPE_BUSY : Win32FromErrno(error);
        }
        if (fstat(lock.Get(), &status) == 0 && status.st_nlink > 0) {
            return ERROR_SUCCESS;
        }
        lock.Reset();
    }
}

int SetOfdLock(int fd, short type, off_t start, bool wait) {
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = start;
    lock.l_len = 1;
    return RetryOnInterrupt([&] { return fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &lock); });
}

// What the live instances of a pipe say, gathered under the pipe's lock.
struct Survey {
    bool anyLive = false;
    uid_t owner = 0;
    unsigned liveCount = 0;
    std::string oldestStamp;
    InstanceInfo oldest{};
};

// Reads every account directory of the pipe, removing the stale files this
// process may remove.
void SurveyInstances(int rootFd, const std::vector<std::pair<std::string, uid_t>>& accounts,
                     Survey& survey) {
    const uid_t self = geteuid();
    for (const auto& [accountName, uid] : accounts) {
        const UniqueFd account = OpenAccountDirectory(rootFd, accountName, uid);
        if (!account.Valid()) {
            continue;
        }
        const bool mayClean = self == 0 || self == uid;
        const std::vector<std::string> names = ListNames(account.Get());
        std::vector<std::string> liveStamps;
        for (const std::string& name : names) {
            if (!EndsWith(name, ".i")) {
                continue;
            }
            const std::string stamp = name.substr(0, name.size() - 2);
            const UniqueFd info(openat(account.Get(), name.c_str(), O_RDONLY | O_CLOEXEC));
            InstanceInfo fields{};
            AccessPolicy policy;
            if (info.Valid() && InstanceIsLive(info.Get())) {
                liveStamps.push_back(stamp);
                if (ReadInfo(info.Get(), fields, policy)) {
                    survey.anyLive = true;
                    survey.owner = uid;
                    ++survey.liveCount;
                    if (survey.oldestStamp.empty() || stamp < survey.oldestStamp) {
                        survey.oldestStamp = stamp;
                        survey.oldest = fields;
                    }
                }
            }
        }
        if (!mayClean) {
            continue;
        }
        for (const std::string& name : names) {
            const std::size_t dot = name.rfind('.');
            const std::string stamp = name.substr(0, dot);
            if (std::find(liveStamps.begin(), liveStamps.end(), stamp) == liveStamps.end()) {
                unlinkat(account.Get(), name.c_str(), 0);
            }
        }
    }
}

std::string NewStamp() {
    static std::atomic<unsigned> counter{0};
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const unsigned long long nanoseconds =
        static_cast<unsigned long long>(now.tv_sec) * 1000000000ull +
        static_cast<unsigned long long>(now.tv_nsec);
    char stamp[64];
    std::snprintf(stamp, sizeof stamp, "%016llx-%x-%x", nanoseconds,
                  static_cast<unsigned>(getpid()), counter.fetch_add(1) & 0xFFFFu);
    return stamp;
}

bool WriteAll(int fd, const void* data, std::size_t size, off_t offset) {
    const unsigned char* bytes = static_cast<const unsigned char*>(data);
    while (size > 0) {
        const ssize_t written = RetryOnInterrupt([&] { return pwrite(fd, bytes, size, offset); });
        if (written <= 0) {
            return false;
        }
        bytes += written;
        size -= static_cast<std::size_t>(written);
        offset += written;
    }
    return true;
}

// The access list of the socket file as the kernel stores it
// (system.posix_acl_access, version 2).
std::vector<unsigned char> PosixAcl(const AccessPolicy::FilePermissions& permissions) {
    struct Entry {
        std::uint16_t tag;
        std::uint16_t perm;
        std::uint32_t id;
    };
    constexpr std::uint16_t kUserObj = 0x01, kUser = 0x02, kGroupObj = 0x04, kMask = 0x10,
                            kOther = 0x20;
    constexpr std::uint32_t kUndefined = 0xFFFFFFFFu;
    const auto bits = [](mode_t mode, int shift) {
        return static_cast<std::uint16_t>((mode >> shift) & 07);
    };
    std::vector<Entry> entries;
    entries.push_back({kUserObj, bits(permissions.mode, 6), kUndefined});
    std::vector<std::pair<uid_t, bool>> users = permissions.users;
    std::sort(users.begin(), users.end());
    for (const auto& user : users) {
        entries.push_back({kUser, static_cast<std::uint16_t>(user.second ? 06 : 0), user.first});
    }
    entries.push_back({kGroupObj, bits(permissions.mode, 3), kUndefined});
    entries.push_back({kMask, 06, kUndefined});
    entries.push_back({kOther, bits(permissions.mode, 0), kUndefined});
    std::vector<unsigned char> blob(sizeof(std::uint32_t) + entries.size() * sizeof(Entry));
    const std::uint32_t version = 2;
    std::memcpy(blob.data(), &version, sizeof version);
    std::memcpy(blob.data() + sizeof version, entries.data(), entries.size() * sizeof(Entry));
    return blob;
}

// Gives the unpublished socket file the permissions of the policy. Where the
// file system keeps no access lists, the mode stands alone and the policy
// is left to the checks on both ends of the connection.
void ApplyPermissions(int directoryFd, const std::string& name, const AccessPolicy& policy) {
    const AccessPolicy::FilePermissions permissions = policy.Projection();
    fchmodat(directoryFd, name.c_str(), permissions.mode, 0);
    if (permissions.users.empty()) {
        return;
    }
    const std::string path = "/proc/self/fd/" + std::to_string(directoryFd) + "/" + name;
    const std::vector<unsigned char> acl = PosixAcl(permissions);
    setxattr(path.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0);
}

// Removes a pipe's account directories as far as they are empty, and then
// its lock file; with the pipe's lock held. Each removal fails harmlessly
// while something (or someone else's right to it) remains. A waiter on the
// removed lock file takes a new one.
void RemoveEmptyDirectories(int rootFd, const std::string& digest,
                            const std::vector<std::pair<std::string, uid_t>>& accounts) {
    for (const auto& account : accounts) {
        unlinkat(rootFd, account.first.c_str(), AT_REMOVEDIR);
    }
    unlinkat(rootFd, (digest + kLockSuffix).c_str(), 0);
}

// The pipe of a root entry's name ("<digest>.<anything>"), or "".
std::string DigestOf(const std::string& name) {
    const std::size_t dot = name.find('.');
    if (dot != 32 || !std::all_of(name.begin(), name.begin() + 32, [](char c) {
            return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
        })) {
        return "";
    }
    return name.substr(0, dot);
}

DWORD CheckAgainstLive(const InstanceRequest& request, const Survey& survey, uid_t self) {
    if (!survey.anyLive) {
        return ERROR_SUCCESS;
    }
    if (request.firstInstance || (survey.owner != self && self != 0)) {
        return ERROR_ACCESS_DENIED;
    }
    const InstanceInfo& wanted = request.info;
    const InstanceInfo& first = survey.oldest;
    // Windows refuses a later instance whose settings differ from the
    // first's: they belong to the pipe, not to the instance.
    if (wanted.maxInstances != first.maxInstances || wanted.pipeType != first.pipeType ||
        wanted.defaultTimeOut != first.defaultTimeOut) {
        return ERROR_ACCESS_DENIED;
    }
    if (first.maxInstances != PIPE_UNLIMITED_INSTANCES && survey.liveCount >= first.maxInstances) {
        return ERROR_PIPE_BUSY;
    }
    return ERROR_SUCCESS;
}

DWORD PublishInstance(const InstanceRequest& request, InstanceFiles& files,
                      const std::string& directoryPath) {
    files.stamp = NewStamp();
    const std::string infoName = files.stamp + ".i";
    const std::string socketName = files.stamp + ".s";
    const std::string pendingName = files.stamp + ".t";
    const int directoryFd = files.directory.Get();
    files.info = UniqueFd(
        openat(directoryFd, infoName.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, kInfoMode));
    if (!files.info.Valid()) {
        return Win32FromErrno(errno);
    }
    fchmod(files.info.Get(), kInfoMode);
    const auto fail = [&](int error) {
        unlinkat(directoryFd, pendingName.c_str(), 0);
        unlinkat(directoryFd, infoName.c_str(), 0);
        files.listener.Reset();
        files.info.Reset();
        return Win32FromErrno(error);
    };
    if (SetOfdLock(files.info.Get(), F_WRLCK, 0, false) != 0) {
        return fail(errno);
    }
    const std::vector<unsigned char> policy = request.policy.Serialize();
    InstanceInfo info = request.info;
    info.magic = kInfoMagic;
    info.policySize = static_cast<std::uint32_t>(policy.size());
    if (!WriteAll(files.info.Get(), &info, sizeof info, 0) ||
        !WriteAll(files.info.Get(), policy.data(), policy.size(), sizeof info)) {
        return fail(errno);
    }
    files.listener = UniqueFd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    sockaddr_un pending{};
    socklen_t pendingLength = 0;
    if (!files.listener.Valid() ||
        !AddressIn(directoryFd, directoryPath, pendingName, pending, pendingLength) ||
        !AddressIn(directoryFd, directoryPath, socketName, files.address, files.addressLength)) {
        return fail(files.listener.Valid() ? ENAMETOOLONG : errno);
    }
    if (bind(files.listener.Get(), reinterpret_cast<const sockaddr*>(&pending), pendingLength) !=
        0) {
        return fail(errno);
    }
    ApplyPermissions(directoryFd, pendingName, request.policy);
    // A backlog of 0 admits exactly one pending connection: the claim of the
    // one client this instance serves. Every later connect finds the queue
    // full, which is how a busy instance looks (Connection.cpp).
    if (listen(files.listener.Get(), 0) != 0 ||
        renameat(directoryFd, pendingName.c_str(), directoryFd, socketName.c_str()) != 0) {
        return fail(errno);
    }
    return ERROR_SUCCESS;
}

} // namespace

std::string DirectoryPathOf(const std::string& digest, const std::string& owner) {
    return Root() + "/" + digest + "." + owner;
}

bool AddressIn(int directoryFd, const std::string& directoryPath, const std::string& name,
               sockaddr_un& address, socklen_t& length) {
    address = sockaddr_un{};
    address.sun_family = AF_UNIX;
    std::string path = directoryPath + "/" + name;
    if (path.size() >= sizeof address.sun_path) {
        path = "/proc/self/fd/" + std::to_string(directoryFd) + "/" + name;
        if (path.size() >= sizeof address.sun_path) {
            return false;
        }
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
    return true;
}

DWORD CreateInstance(const InstanceRequest& request, InstanceFiles& files) {
    UniqueFd root;
    UniqueFd lock;
    DWORD code = OpenRoot(true, root);
    if (code == ERROR_SUCCESS) {
        code = LockName(root.Get(), request.digest, true, lock);
    }
    if (code != ERROR_SUCCESS) {
        return code;
    }
    Survey survey;
    SurveyInstances(root.Get(), AccountsOf(ListNames(root.Get()), request.digest), survey);
    const uid_t self = geteuid();
    code = CheckAgainstLive(request, survey, self);
    if (code != ERROR_SUCCESS) {
        return code;
    }
    // Root adds to the live owner's directory, so the pipe stays theirs.
    const std::string owner = std::to_string(survey.anyLive ? survey.owner : self);
    const std::string accountName = request.digest + "." + owner;
    MakeDirectory(root.Get(), accountName.c_str(), kAccountDirectoryMode);
    files.directory = OpenDirectory(root.Get(), accountName.c_str());
    struct stat status {};
    if (!files.directory.Valid() || fstat(files.directory.Get(), &status) != 0) {
        return Win32FromErrno(errno);
    }
    if (std::to_string(status.st_uid) != owner) {
        files.directory.Reset();
        return ERROR_ACCESS_DENIED; // not an account directory we made
    }
    files.digest = request.digest;
    InstanceRequest owned = request;
    owned.info.ownerUid = static_cast<std::uint32_t>(status.st_uid);
    return PublishInstance(owned, files, DirectoryPathOf(request.digest, owner));
}

void RemoveInstance(InstanceFiles& files) {
    if (!files.directory.Valid()) {
        return;
    }
    UniqueFd root;
    UniqueFd lock;
    const bool locked = OpenRoot(false, root) == ERROR_SUCCESS &&
                        LockName(root.Get(), files.digest, true, lock) == ERROR_SUCCESS;
    unlinkat(files.directory.Get(), (files.stamp + ".s").c_str(), 0);
    unlinkat(files.directory.Get(), (files.stamp + ".i").c_str(), 0);
    if (locked) {
        RemoveEmptyDirectories(root.Get(), files.digest,
                               AccountsOf(ListNames(root.Get()), files.digest));
    }
}

void SweepStaleInstances() {
    UniqueFd root;
    if (OpenRoot(false, root) != ERROR_SUCCESS) {
        return;
    }
    // One listing for every pipe: an account directory made after it holds
    // a live instance by the time we hold that pipe's lock, so nothing that
    // counts is missed.
    const std::vector<std::string> names = ListNames(root.Get());
    std::vector<std::string> digests;
    for (const std::string& name : names) {
        const std::string digest = DigestOf(name);
        if (!digest.empty()) {
            digests.push_back(digest);
        }
    }
    std::sort(digests.begin(), digests.end());
    digests.erase(std::unique(digests.begin(), digests.end()), digests.end());
    for (const std::string& digest : digests) {
        const auto accounts = AccountsOf(names, digest);
        if (accounts.empty()) {
            continue; // a lock file alone: its owner removes it with its next pipe
        }
        // A pipe whose lock is taken is being worked on: its own creators
        // clean it.
        UniqueFd lock;
        if (LockName(root.Get(), digest, false, lock) != ERROR_SUCCESS) {
            continue;
        }
        Survey survey;
        SurveyInstances(root.Get(), accounts, survey);
        if (!survey.anyLive) {
            RemoveEmptyDirectories(root.Get(), digest, accounts);
        }
    }
}

void AnnounceListening(InstanceFiles& files) {
    InstanceInfo info{};
    if (RetryOnInterrupt([&] { return pread(files.info.Get(), &info, sizeof info, 0); }) !=
        static_cast<ssize_t>(sizeof info)) {
        return;
    }
    ++info.listenCount;
    WriteAll(files.info.Get(), &info.listenCount, sizeof info.listenCount,
             offsetof(InstanceInfo, listenCount));
}

DWORD ListCandidates(const std::string& digest, std::vector<Candidate>& candidates) {
    candidates.clear();
    UniqueFd root;
    if (OpenRoot(false, root) != ERROR_SUCCESS) {
        return ERROR_FILE_NOT_FOUND; // no root we trust: no pipe there
    }
    const auto accounts = AccountsOf(ListNames(root.Get()), digest);
    if (accounts.empty()) {
        return ERROR_FILE_NOT_FOUND;
    }
    for (const auto& [accountName, uid] : accounts) {
        auto account =
            std::make_shared<UniqueFd>(OpenAccountDirectory(root.Get(), accountName, uid));
        if (!account->Valid()) {
            continue;
        }
        const std::string owner = std::to_string(uid);
        for (const std::string& name : ListNames(account->Get())) {
            if (EndsWith(name, ".s")) {
                candidates.push_back({name.substr(0, name.size() - 2), owner, account});
            }
        }
    }
    std::sort(candidates.begin(), candidates.end(),
              [](const Candidate& a, const Candidate& b) { return a.stamp < b.stamp; });
    return ERROR_SUCCESS;
}

std::vector<std::string> WatchedDirectories(const std::string& digest) {
    std::vector<std::string> paths;
    UniqueFd root;
    if (OpenRoot(false, root) != ERROR_SUCCESS) {
        return paths;
    }
    paths.push_back(Root());
    for (const auto& account : AccountsOf(ListNames(root.Get()), digest)) {
        paths.push_back(Root() + "/" + account.first);
    }
    return paths;
}

bool OpenInfo(const Candidate& candidate, UniqueFd& info) {
    info = UniqueFd(
        openat(candidate.directory->Get(), (candidate.stamp + ".i").c_str(), O_RDONLY | O_CLOEXEC));
    return info.Valid();
}

bool ReadInfo(int infoFd, InstanceInfo& info, AccessPolicy& policy) {
    if (RetryOnInterrupt([&] { return pread(infoFd, &info, sizeof info, 0); }) !=
            static_cast<ssize_t>(sizeof info) ||
        info.magic != kInfoMagic || info.policySize > 0x20000) {
        return false;
    }
    std::vector<unsigned char> bytes(info.policySize);
    const off_t offset = static_cast<off_t>(sizeof info);
    if (RetryOnInterrupt([&] { return pread(infoFd, bytes.data(), bytes.size(), offset); }) !=
        static_cast<ssize_t>(bytes.size())) {
        return false;
    }
    return AccessPolicy::Parse(bytes.data(), bytes.size(), policy);
}

bool InstanceIsLive(int infoFd) {
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 1;
    // OFD locks, unlike process-associated ones, conflict with the other
    // descriptions of this very process, so the server's own instances look
    // live to it too.
    if (fcntl(infoFd, F_OFD_GETLK, &lock) != 0) {
        return false;
    }
    return lock.l_type != F_UNLCK;
}

void LockClaim(int infoFd, bool exclusive) {
    SetOfdLock(infoFd, exclusive ? F_WRLCK : F_RDLCK, 1, true);
}

void UnlockClaim(int infoFd) {
    SetOfdLock(infoFd, F_UNLCK, 1, false);
}

} // namespace qrlinux
