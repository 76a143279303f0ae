// Who may open a pipe and add instances to it, the descriptor the library
// builds, and our Linux layer's namespace: one for the machine, separated by
// QUILLRUN_PIPE_NAMESPACE, reached by this machine's server names only.
//
// Another account's side of a test runs in a helper process that switches to
// that account (setgid, setuid) before it touches a pipe; this needs root.
#include "Conformance.h"

#include <cstdlib>
#include <cstring>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#if !defined(_WIN32)
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace qrconf {
namespace {

// The unprivileged account the set-up script creates for these tests.
constexpr const char* kTestAccount = "quillrun-test";
constexpr const char* kNobody = "nobody";
constexpr const char* kRoot = "root";

// --- Accounts, host name, environment and descriptors, per platform ---------------------

#if defined(_WIN32)

bool IsRoot() {
    return false;
}
bool AccountExists(const std::string&) {
    return false;
}
bool BecomeAccount(const std::string& account) {
    return account == kRoot;
}
std::string HostName() {
    const char* name = std::getenv("COMPUTERNAME");
    return name != nullptr ? name : "";
}
std::string SetEnvironment(const char*, const std::string&) {
    return "";
}
struct Descriptor {
    int fd;
    std::string target;
};
std::vector<Descriptor> OpenDescriptors() {
    return {};
}
bool ClosesOnExec(int) {
    return true;
}

#else

bool IsRoot() {
    return geteuid() == 0;
}

bool AccountExists(const std::string& account) {
    return getpwnam(account.c_str()) != nullptr;
}

bool BecomeAccount(const std::string& account) {
    if (account == kRoot) {
        return true;
    }
    const passwd* entry = getpwnam(account.c_str());
    return entry != nullptr && setgroups(0, nullptr) == 0 && setgid(entry->pw_gid) == 0 &&
           setuid(entry->pw_uid) == 0;
}

std::string HostName() {
    char name[256] = {};
    return gethostname(name, sizeof name - 1) == 0 ? name : "";
}

// Sets a variable and returns what it was ("" for unset).
std::string SetEnvironment(const char* variable, const std::string& value) {
    const char* old = std::getenv(variable);
    const std::string previous = old != nullptr ? old : "";
    if (value.empty()) {
        unsetenv(variable);
    } else {
        setenv(variable, value.c_str(), 1);
    }
    return previous;
}

struct Descriptor {
    int fd;
    std::string target; // what /proc/self/fd/<fd> links to
};

std::vector<Descriptor> OpenDescriptors() {
    std::vector<Descriptor> found;
    DIR* directory = opendir("/proc/self/fd");
    if (directory == nullptr) {
        return found;
    }
    const int own = dirfd(directory);
    while (const dirent* entry = readdir(directory)) {
        const int fd = std::atoi(entry->d_name);
        if (entry->d_name[0] == '.' || fd == own) {
            continue;
        }
        char target[512] = {};
        const std::string link = std::string("/proc/self/fd/") + entry->d_name;
        if (readlink(link.c_str(), target, sizeof target - 1) > 0) {
            found.push_back(Descriptor{fd, target});
        }
    }
    closedir(directory);
    return found;
}

bool ClosesOnExec(int fd) {
    const int flags = fcntl(fd, F_GETFD);
    return flags >= 0 && (flags & FD_CLOEXEC) != 0;
}

#endif

// Why the tests that need another account cannot run here ("" when they can).
std::string OtherAccountsUnavailable() {
    if (!OnLinux()) {
        return "Linux only: the other accounts of these tests are Unix users";
    }
    if (!IsRoot()) {
        return "needs root, to run the other account's side after setuid";
    }
    return "";
}

// --- The library's descriptor ------------------------------------------------------

// Full access for the local system account, the administrators and the
// creating account; reading and writing for authenticated users.
class LibraryDescriptor {
public:
    LibraryDescriptor() = default;
    LibraryDescriptor(const LibraryDescriptor&) = delete;
    LibraryDescriptor& operator=(const LibraryDescriptor&) = delete;
    ~LibraryDescriptor() {
        for (PSID sid : {m_system, m_administrators, m_users}) {
            if (sid != nullptr) {
                FreeSid(sid);
            }
        }
    }

    // Builds it; on failure returns the call that failed and its code.
    std::string Build() {
        SID_IDENTIFIER_AUTHORITY nt = {SECURITY_NT_AUTHORITY};
        if (!InitializeSecurityDescriptor(&m_descriptor, SECURITY_DESCRIPTOR_REVISION)) {
            return Failed("InitializeSecurityDescriptor");
        }
        if (!AllocateAndInitializeSid(&nt, 1, SECURITY_LOCAL_SYSTEM_RID, 0, 0, 0, 0, 0, 0, 0,
                                      &m_system) ||
            !AllocateAndInitializeSid(&nt, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS,
                                      0, 0, 0, 0, 0, 0, &m_administrators) ||
            !AllocateAndInitializeSid(&nt, 1, SECURITY_AUTHENTICATED_USER_RID, 0, 0, 0, 0, 0, 0, 0,
                                      &m_users)) {
            return Failed("AllocateAndInitializeSid");
        }
        const std::string token = ReadTokenUser();
        if (!token.empty()) {
            return token;
        }
        const struct {
            PSID sid;
            DWORD access;
        } entries[] = {{m_system, GENERIC_ALL},
                       {m_administrators, GENERIC_ALL},
                       {Creator(), GENERIC_ALL},
                       {m_users, GENERIC_READ | GENERIC_WRITE}};
        DWORD size = sizeof(ACL);
        for (const auto& entry : entries) {
            size += static_cast<DWORD>(sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD)) +
                    GetLengthSid(entry.sid);
        }
        m_acl.assign((size + 3) / 4, 0);
        if (!InitializeAcl(Acl(), size, ACL_REVISION)) {
            return Failed("InitializeAcl");
        }
        for (const auto& entry : entries) {
            if (!AddAccessAllowedAce(Acl(), ACL_REVISION, entry.access, entry.sid)) {
                return Failed("AddAccessAllowedAce");
            }
        }
        if (!SetSecurityDescriptorDacl(&m_descriptor, TRUE, Acl(), FALSE)) {
            return Failed("SetSecurityDescriptorDacl");
        }
        m_attributes.nLength = sizeof m_attributes;
        m_attributes.lpSecurityDescriptor = &m_descriptor;
        m_attributes.bInheritHandle = FALSE;
        return "";
    }

    LPSECURITY_ATTRIBUTES Attributes() { return &m_attributes; }
    PSID Creator() { return reinterpret_cast<TOKEN_USER*>(m_tokenUser.data())->User.Sid; }
    PACL Acl() { return reinterpret_cast<PACL>(m_acl.data()); }
    // What the first GetTokenInformation, asking for the size, left.
    BOOL m_sizeQueryOk = FALSE;
    DWORD m_sizeQueryError = 0;

private:
    static std::string Failed(const char* call) {
        return std::string(call) + " failed with " + std::to_string(GetLastError());
    }

    std::string ReadTokenUser() {
        HANDLE token = nullptr;
        if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
            return Failed("OpenProcessToken");
        }
        DWORD size = 0;
        SetLastError(kPoison);
        m_sizeQueryOk = GetTokenInformation(token, TokenUser, nullptr, 0, &size);
        m_sizeQueryError = GetLastError();
        m_tokenUser.assign((size + 3) / 4 + 1, 0);
        const BOOL ok = GetTokenInformation(token, TokenUser, m_tokenUser.data(),
                                            static_cast<DWORD>(m_tokenUser.size() * 4), &size);
        const std::string failure = ok ? "" : Failed("GetTokenInformation");
        if (!CloseHandle(token)) {
            return Failed("CloseHandle of the token");
        }
        return failure;
    }

    SECURITY_DESCRIPTOR m_descriptor = {};
    SECURITY_ATTRIBUTES m_attributes = {};
    PSID m_system = nullptr;
    PSID m_administrators = nullptr;
    PSID m_users = nullptr;
    std::vector<DWORD> m_tokenUser;
    std::vector<DWORD> m_acl;
};

// --- The other side: a helper process running as another account ------------------

// PipeAs <account> <action> <path> [default|library] [instances]
//   serve: creates the instances, says "listening", and serves the client of
//          the newest one: says "got <message>" for its first message.
//   open:  opens the pipe and says "opened".
//   add:   creates one instance and says "created".
// A refusal is "error <code>".
QR_TEST_HELPER(PipeAs) {
    const std::string& account = args.at(0);
    const std::string& action = args.at(1);
    const std::wstring path = qrtest::Widen(args.at(2));
    const bool library = args.size() > 3 && args[3] == "library";
    const int instances = args.size() > 4 ? std::atoi(args[4].c_str()) : 1;
    if (!BecomeAccount(account)) {
        qrtest::Signal("cannot become " + account);
        return 2;
    }
    LibraryDescriptor descriptor;
    ServerOptions options;
    if (library) {
        const std::string failure = descriptor.Build();
        if (!failure.empty()) {
            qrtest::Signal(failure);
            return 2;
        }
        options.security = descriptor.Attributes();
    }
    if (action == "open") {
        const Opened client = OpenPipe(path);
        qrtest::Signal(client.handle.Valid() ? "opened" : "error " + std::to_string(client.error));
        return 0;
    }
    std::vector<Opened> created;
    for (int i = 0; i < (action == "serve" ? instances : 1); ++i) {
        created.push_back(CreateInstance(path, options));
        if (!created.back().handle.Valid()) {
            qrtest::Signal("error " + std::to_string(created.back().error));
            return 0;
        }
    }
    if (action == "add") {
        qrtest::Signal("created");
        return 0;
    }
    qrtest::Signal("listening");
    // Clients take the oldest instances first; the newest waits for the last.
    HANDLE newest = created.back().handle.Get();
    Connect(newest);
    qrtest::Signal("got " + ReadText(newest).data);
    return 0;
}

std::unique_ptr<qrtest::ChildProcess> StartAs(const std::string& account, const std::string& action,
                                              const std::wstring& path,
                                              const std::string& security = "default",
                                              int instances = 1) {
    return qrtest::ChildProcess::StartHelper(
        "PipeAs", {account, action, qrtest::Narrow(path), security, std::to_string(instances)});
}

// The helper's next line.
std::string Answer(qrtest::ChildProcess& child) {
    std::string line;
    return child.ReadLine(line) ? line : "no answer; output: " + child.Output();
}

// What a helper running as `account` gets when it opens `path`.
std::string OpenAs(const std::string& account, const std::wstring& path) {
    return Answer(*StartAs(account, "open", path));
}

std::string AddAs(const std::string& account, const std::wstring& path,
                  const std::string& security) {
    return Answer(*StartAs(account, "add", path, security));
}

// --- Tests ---------------------------------------------------------------------------------

class Security : public PipeTest {
protected:
    // Skips where no other account can run; fails where one is missing.
    void SetUp() override {
        const std::string why = OtherAccountsUnavailable();
        if (!why.empty()) {
            GTEST_SKIP() << why;
        }
        ASSERT_TRUE(AccountExists(kTestAccount))
            << "the account " << kTestAccount << " is missing; scripts/setup.sh creates it";
        ASSERT_TRUE(AccountExists(kNobody));
    }
};

using SecurityDescriptor = PipeTest;

TEST_F(SecurityDescriptor, TheLibrarysDescriptorIsBuiltAndAccepted) {
    LibraryDescriptor descriptor;
    ASSERT_EQ(descriptor.Build(), "");
    EXPECT_FALSE(descriptor.m_sizeQueryOk) << "GetTokenInformation without a buffer";
    EXPECT_EQ(descriptor.m_sizeQueryError, ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(descriptor.Acl()->AceCount, 4);
#if !defined(_WIN32)
    // Our layer names an account S-1-22-1-<uid>: revision 1, two sub-authorities.
    const auto* creator = static_cast<const unsigned char*>(descriptor.Creator());
    const unsigned char header[8] = {1, 2, 0, 0, 0, 0, 0, 22};
    EXPECT_EQ(std::memcmp(creator, header, sizeof header), 0) << "not S-1-22-...";
    DWORD subAuthorities[2] = {};
    std::memcpy(subAuthorities, creator + sizeof header, sizeof subAuthorities);
    EXPECT_EQ(subAuthorities[0], 1u);
    EXPECT_EQ(subAuthorities[1], geteuid());
    EXPECT_EQ(GetLengthSid(descriptor.Creator()), 16u);
#endif

    ServerOptions options;
    options.security = descriptor.Attributes();
    OwnedHandle server = NewInstance(options);
    OwnedHandle client = NewClient();
    EXPECT_TRUE(FailedWith(Connect(server.Get()), ERROR_PIPE_CONNECTED));
    EXPECT_TRUE(Delivers(client.Get(), server.Get(), "admitted"));
}

// Windows lets an administrator add instances to any pipe; on Linux root is
// refused too, so that a pipe whose name another account took first can
// never hold root's instances and receive root's clients.
TEST_F(Security, OnlyTheCreatingAccountAddsInstances) {
    {
        SCOPED_TRACE("created by root");
        LibraryDescriptor descriptor;
        ASSERT_EQ(descriptor.Build(), "");
        ServerOptions options;
        options.security = descriptor.Attributes();
        OwnedHandle first = NewInstance(options);
        OwnedHandle second = NewInstance(options);
        EXPECT_EQ(AddAs(kTestAccount, Path(), "library"), "error 5");
        EXPECT_EQ(OpenAs(kTestAccount, Path()), "opened") << "who may open may not add";
    }
    {
        SCOPED_TRACE("created by another account");
        const std::wstring path = Path() + L"-other";
        auto server = StartAs(kTestAccount, "serve", path, "library");
        ASSERT_EQ(Answer(*server), "listening");
        EXPECT_EQ(AddAs(kNobody, path, "library"), "error 5");
        EXPECT_EQ(AddAs(kTestAccount, path, "library"), "created");
#if defined(_WIN32)
        EXPECT_TRUE(Created(CreateInstance(path))) << "root";
#else
        EXPECT_TRUE(RefusedWith(CreateInstance(path), ERROR_ACCESS_DENIED)) << "root";
#endif
    }
}

using LinuxNamespace = PipeTest;

TEST_F(LinuxNamespace, APipeOfAnotherAccountIsFound) {
    const std::string why = OtherAccountsUnavailable();
    if (!why.empty()) {
        GTEST_SKIP() << why;
    }
    auto server = StartAs(kTestAccount, "serve", Path());
    ASSERT_EQ(Answer(*server), "listening");
    EXPECT_TRUE(Succeeded(WaitForPipe(Path(), BoundTimeOut())));
    OwnedHandle client = NewClient();
    ASSERT_TRUE(Succeeded(Write(client.Get(), "across accounts"), 15));
    EXPECT_EQ(Answer(*server), "got across accounts");
}

TEST_F(LinuxNamespace, TheInstancesOfAKilledServerVanishAtOnce) {
    const std::string why = OtherAccountsUnavailable();
    if (!why.empty()) {
        GTEST_SKIP() << why;
    }
    auto killed = StartAs(kRoot, "serve", Path(), "default", 2);
    ASSERT_EQ(Answer(*killed), "listening");
    OwnedHandle client = NewClient();
    killed->Kill();
    int exitCode = 0;
    ASSERT_TRUE(killed->Wait(exitCode));

    EXPECT_TRUE(RefusedWith(OpenPipe(Path()), ERROR_FILE_NOT_FOUND));
    EXPECT_TRUE(FailedWith(WaitForPipe(Path(), 300), ERROR_FILE_NOT_FOUND));
    EXPECT_TRUE(FailedWith(ReadText(client.Get()).outcome, ERROR_BROKEN_PIPE));

    // The name is free again, for another account too.
    auto next = StartAs(kTestAccount, "serve", Path());
    ASSERT_EQ(Answer(*next), "listening");
    OwnedHandle nextClient = NewClient();
    ASSERT_TRUE(Succeeded(Write(nextClient.Get(), "restarted"), 9));
    EXPECT_EQ(Answer(*next), "got restarted");
}

TEST_F(LinuxNamespace, ServerNamesOfThisMachineReachTheLocalPipe) {
    if (UnderWine()) {
        GTEST_SKIP() << "Wine 8.0 refuses every server name but \".\" with 3 and reaches no "
                        "local pipe through localhost or the host name";
    }
    const std::string host = HostName();
    ASSERT_FALSE(host.empty());
    OwnedHandle server = NewInstance(ServerOptions{});
    const struct {
        std::string server;
        DWORD error; // 0: opens
    } cases[] = {{".", 0},
                 {"localhost", 0},
                 {"LOCALHOST", 0},
                 {host, 0},
                 {"quillrun-no-such-host", ERROR_BAD_NETPATH}};
    for (const auto& c : cases) {
        SCOPED_TRACE("server " + c.server);
        const std::wstring path = L"\\\\" + qrtest::Widen(c.server) + L"\\pipe\\" + m_name;
        Opened client = OpenPipe(path);
        if (c.error == 0) {
            ASSERT_TRUE(Created(client));
            EXPECT_TRUE(FailedWith(Connect(server.Get()), ERROR_PIPE_CONNECTED));
            EXPECT_TRUE(Delivers(client.handle.Get(), server.Get(), "local"));
            client.handle.Close();
            EXPECT_TRUE(Succeeded(qrconf::Disconnect(server.Get())));
            server = NewInstance();
        } else {
            EXPECT_TRUE(RefusedWith(client, c.error));
        }
    }
}

TEST_F(LinuxNamespace, QuillrunPipeNamespaceSeparatesPipes) {
    if (!OnLinux()) {
        GTEST_SKIP() << "Linux only: QUILLRUN_PIPE_NAMESPACE belongs to our layer";
    }
    const auto startIn = [](const std::string& space, const std::string& action,
                            const std::wstring& path) {
        const std::string previous = SetEnvironment("QUILLRUN_PIPE_NAMESPACE", space);
        auto child = StartAs(kRoot, action, path);
        SetEnvironment("QUILLRUN_PIPE_NAMESPACE", previous);
        return child;
    };
    const std::string spaceA = "conformance-a-" + qrtest::Narrow(m_name);
    const std::string spaceB = "conformance-b-" + qrtest::Narrow(m_name);

    auto server = startIn(spaceA, "serve", Path());
    ASSERT_EQ(Answer(*server), "listening");
    EXPECT_TRUE(RefusedWith(OpenPipe(Path()), ERROR_FILE_NOT_FOUND)) << "the default namespace";
    EXPECT_EQ(Answer(*startIn(spaceB, "open", Path())), "error 2") << "another namespace";
    EXPECT_EQ(Answer(*startIn(spaceA, "open", Path())), "opened") << "the same namespace";
}

TEST_F(LinuxNamespace, NoDescriptorOfAPipeLeaksIntoAChildProcess) {
    if (!OnLinux()) {
        GTEST_SKIP() << "Linux only: our layer's descriptors; Windows pipe handles are not "
                        "inherited unless asked for";
    }
    const std::vector<Descriptor> before = OpenDescriptors();
    Connection connection = NewConnection();
    std::set<std::string> known;
    for (const Descriptor& descriptor : before) {
        known.insert(descriptor.target);
    }
    std::vector<Descriptor> layers;
    for (const Descriptor& descriptor : OpenDescriptors()) {
        if (known.count(descriptor.target) == 0) {
            layers.push_back(descriptor);
        }
    }
    // Sockets and pipes are named by their inode: one object, whoever opened it.
    const auto unique = [](const std::string& target) {
        return target.compare(0, 7, "socket:") == 0 || target.compare(0, 5, "pipe:") == 0;
    };
    ASSERT_FALSE(layers.empty()) << "a pipe end with no descriptor";
    for (const Descriptor& descriptor : layers) {
        EXPECT_TRUE(ClosesOnExec(descriptor.fd)) << descriptor.target << " lacks FD_CLOEXEC";
    }

    auto child = qrtest::ChildProcess::StartHelper("ListDescriptors");
    int exitCode = -1;
    ASSERT_TRUE(child->Wait(exitCode));
    const std::string inherited = child->Output();
    for (const Descriptor& descriptor : layers) {
        if (unique(descriptor.target)) {
            EXPECT_EQ(inherited.find(descriptor.target + "\n"), std::string::npos)
                << descriptor.target << " is open in the child";
        }
    }
}

// Lists what the process's descriptors link to, one a line.
QR_TEST_HELPER(ListDescriptors) {
    for (const Descriptor& descriptor : OpenDescriptors()) {
        qrtest::Signal(descriptor.target);
    }
    return 0;
}

} // namespace
} // namespace qrconf
