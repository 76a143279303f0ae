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
constexpr mode_t kSharedDirectoryMode = 01777;   // like /tmp: anyone adds, only owners remove
constexpr mode_t kAccountDirectoryMode = 0755;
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

// Takes a directory's flock; false when it was removed while we waited, or
// when `wait` is false and someone else holds it.
bool LockLinkedDirectory(int fd, bool wait) {
    if (RetryOnInterrupt([&] { return flock(fd, wait ? LOCK_EX : LOCK_EX | LOCK_NB); }) != 0) {
        return false;
    }
    struct stat status {};
    return fstat(fd, &status) == 0 && status.st_nlink > 0;
}

// The pipe's directory, created if asked, locked exclusively for the caller.
// A directory removed while we waited for its lock is left for a new one.
DWORD LockDigestDirectory(const std::string& digest, bool create, UniqueFd& root,
                          UniqueFd& directory) {
    const std::string rootPath = Root();
    if (create) {
        MakeDirectory(AT_FDCWD, rootPath.c_str(), kSharedDirectoryMode);
    }
    root = UniqueFd(open(rootPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root.Valid()) {
        return Win32FromErrno(errno);
    }
    for (;;) {
        if (create) {
            MakeDirectory(root.Get(), digest.c_str(), kSharedDirectoryMode);
        }
        directory = OpenDirectory(root.Get(), digest.c_str());
        if (!directory.Valid()) {
            return Win32FromErrno(errno);
        }
        if (LockLinkedDirectory(directory.Get(), true)) {
            return ERROR_SUCCESS;
        }
        directory.Reset();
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
void SurveyInstances(int digestFd, Survey& survey) {
    const uid_t self = geteuid();
    for (const std::string& accountName : ListNames(digestFd)) {
        uid_t uid = 0;
        if (!ParseUid(accountName, uid)) {
            continue;
        }
        const UniqueFd account = OpenDirectory(digestFd, accountName.c_str());
        struct stat status {};
        if (!account.Valid() || fstat(account.Get(), &status) != 0 || status.st_uid != uid) {
            continue;
        }
        const bool mayClean = self == 0 || self == status.st_uid;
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

// Removes a pipe's account directories and then the pipe's own directory,
// as far as they are empty; with the pipe's lock held. Each removal fails
// harmlessly while something (or someone else's right to it) remains.
void RemoveEmptyDirectories(int rootFd, int digestFd, const std::string& digest) {
    for (const std::string& accountName : ListNames(digestFd)) {
        unlinkat(digestFd, accountName.c_str(), AT_REMOVEDIR);
    }
    unlinkat(rootFd, digest.c_str(), AT_REMOVEDIR);
}

bool IsDigest(const std::string& name) {
    return name.size() == 32 && std::all_of(name.begin(), name.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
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
    return Root() + "/" + digest + "/" + owner;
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
    UniqueFd digestDirectory;
    DWORD code = LockDigestDirectory(request.digest, true, root, digestDirectory);
    if (code != ERROR_SUCCESS) {
        return code;
    }
    Survey survey;
    SurveyInstances(digestDirectory.Get(), survey);
    const uid_t self = geteuid();
    code = CheckAgainstLive(request, survey, self);
    if (code != ERROR_SUCCESS) {
        return code;
    }
    // Root adds to the live owner's directory, so the pipe stays theirs.
    const std::string owner = std::to_string(survey.anyLive ? survey.owner : self);
    MakeDirectory(digestDirectory.Get(), owner.c_str(), kAccountDirectoryMode);
    files.directory = OpenDirectory(digestDirectory.Get(), owner.c_str());
    struct stat status {};
    if (!files.directory.Valid() || fstat(files.directory.Get(), &status) != 0) {
        return Win32FromErrno(errno);
    }
    if (std::to_string(status.st_uid) != owner) {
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
    UniqueFd digestDirectory;
    const bool locked =
        LockDigestDirectory(files.digest, false, root, digestDirectory) == ERROR_SUCCESS;
    unlinkat(files.directory.Get(), (files.stamp + ".s").c_str(), 0);
    unlinkat(files.directory.Get(), (files.stamp + ".i").c_str(), 0);
    if (locked) {
        RemoveEmptyDirectories(root.Get(), digestDirectory.Get(), files.digest);
    }
}

void SweepStaleInstances() {
    const UniqueFd root(open(Root().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root.Valid()) {
        return;
    }
    for (const std::string& digest : ListNames(root.Get())) {
        if (!IsDigest(digest)) {
            continue;
        }
        // A pipe whose lock is taken is being worked on: its own creators
        // clean it.
        const UniqueFd directory = OpenDirectory(root.Get(), digest.c_str());
        if (!directory.Valid() || !LockLinkedDirectory(directory.Get(), false)) {
            continue;
        }
        Survey survey;
        SurveyInstances(directory.Get(), survey);
        if (!survey.anyLive) {
            RemoveEmptyDirectories(root.Get(), directory.Get(), digest);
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

DWORD ListCandidates(const std::string& digest, std::vector<Candidate>& candidates,
                     UniqueFd* digestDirectory) {
    candidates.clear();
    const UniqueFd root(open(Root().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root.Valid()) {
        return ERROR_FILE_NOT_FOUND;
    }
    UniqueFd directory = OpenDirectory(root.Get(), digest.c_str());
    if (!directory.Valid()) {
        return errno == EACCES ? ERROR_ACCESS_DENIED : ERROR_FILE_NOT_FOUND;
    }
    for (const std::string& accountName : ListNames(directory.Get())) {
        uid_t uid = 0;
        if (!ParseUid(accountName, uid)) {
            continue;
        }
        auto account =
            std::make_shared<UniqueFd>(OpenDirectory(directory.Get(), accountName.c_str()));
        if (!account->Valid()) {
            continue;
        }
        for (const std::string& name : ListNames(account->Get())) {
            if (EndsWith(name, ".s")) {
                candidates.push_back({name.substr(0, name.size() - 2), accountName, account});
            }
        }
    }
    std::sort(candidates.begin(), candidates.end(),
              [](const Candidate& a, const Candidate& b) { return a.stamp < b.stamp; });
    if (digestDirectory != nullptr) {
        *digestDirectory = std::move(directory);
    }
    return ERROR_SUCCESS;
}

std::vector<std::string> WatchedDirectories(const std::string& digest) {
    std::vector<std::string> paths;
    const std::string digestPath = Root() + "/" + digest;
    const UniqueFd directory(open(digestPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!directory.Valid()) {
        return paths;
    }
    paths.push_back(digestPath);
    for (const std::string& accountName : ListNames(directory.Get())) {
        uid_t uid = 0;
        if (ParseUid(accountName, uid)) {
            paths.push_back(digestPath + "/" + accountName);
        }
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
