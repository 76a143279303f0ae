// The security calls a server makes for its descriptor, and our Linux
// layer's namespace: one for the machine, separated by
// QUILLRUN_PIPE_NAMESPACE, reached by this machine's server names only. Who
// may open a pipe and add instances to it is tested through the library, with
// the descriptor it builds itself (tests/library/SecurityTest.cpp).
//
// Another account's side of a test runs in a helper process that switches to
// that account (setgid, setuid) before it touches a pipe; this needs root.
#include "Conformance.h"
#include "HostPlatform.h"
#include "OtherAccounts.h"

#include <cstdlib>
#include <set>
#include <string>
#include <vector>

namespace qrconf {
namespace {

using qrtest::kRoot;
using qrtest::kTestAccount;

// --- A descriptor of the creating account alone ----------------------------------------

class CreatorOnlyDescriptor {
public:
    // Builds it; on failure returns the call that failed and its code.
    std::string Build() {
        // The steps depend on each other: the size of the ACL needs the length of the SID, so the
        // token is read first, and the descriptor takes the ACL only once its entry is in.
        // Attributes() is usable only after this has returned an empty string.
        if (!InitializeSecurityDescriptor(&m_descriptor, SECURITY_DESCRIPTOR_REVISION)) {
            return Failed("InitializeSecurityDescriptor");
        }
        const std::string token = ReadTokenUser();
        if (!token.empty()) {
            return token;
        }
        // ACCESS_ALLOWED_ACE ends in a DWORD that is already the start of the SID, so it is
        // subtracted to avoid counting it twice. A SID of 16 bytes gives 8 + 12 - 4 + 16 = 32
        // bytes.
        const DWORD size = static_cast<DWORD>(sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) -
                                              sizeof(DWORD) + GetLengthSid(Creator()));
        // DWORD elements give the ACL its alignment. The division rounds up, so 32 bytes become 8
        // elements and a size that is no multiple of 4 would still fit.
        m_acl.assign((size + 3) / 4, 0);
        if (!InitializeAcl(Acl(), size, ACL_REVISION)) {
            return Failed("InitializeAcl");
        }
        if (!AddAccessAllowedAce(Acl(), ACL_REVISION, GENERIC_ALL, Creator())) {
            return Failed("AddAccessAllowedAce");
        }
        // TRUE says that a DACL is present; without one the descriptor would admit everybody. The
        // descriptor refers to the ACL in m_acl and does not copy it, so m_acl must not be resized
        // or destroyed while the descriptor is in use.
        if (!SetSecurityDescriptorDacl(&m_descriptor, TRUE, Acl(), FALSE)) {
            return Failed("SetSecurityDescriptorDacl");
        }
        m_attributes.nLength = sizeof m_attributes;
        // Points into this same object. A copy of it would still refer to the original's
        // descriptor, so use the object where it was built and keep it alive as long as the
        // attributes are in use.
        m_attributes.lpSecurityDescriptor = &m_descriptor;
        m_attributes.bInheritHandle = FALSE;
        return "";
    }

    LPSECURITY_ATTRIBUTES Attributes() { return &m_attributes; }
    // The SID lies in m_tokenUser, behind the TOKEN_USER that points to it. The pointer is valid
    // only after ReadTokenUser has succeeded and until that buffer changes.
    PSID Creator() { return reinterpret_cast<TOKEN_USER*>(m_tokenUser.data())->User.Sid; }
    PACL Acl() { return reinterpret_cast<PACL>(m_acl.data()); }
    // What the first GetTokenInformation, asking for the size, left.
    BOOL m_sizeQueryOk = FALSE;
    DWORD m_sizeQueryError = 0;

private:
    static std::string Failed(const char* call) {
        // Reads the thread's last error, so it has to be called straight after the failing call,
        // before another one can overwrite the code.
        return std::string(call) + " failed with " + std::to_string(GetLastError());
    }

    std::string ReadTokenUser() {
        HANDLE token = nullptr;
        if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
            return Failed("OpenProcessToken");
        }
        DWORD size = 0;
        // The last error is set to a known value first, so that the code kept below is one that
        // the size query itself has set. That query is meant to fail, and the test checks how.
        SetLastError(kPoison);
        m_sizeQueryOk = GetTokenInformation(token, TokenUser, nullptr, 0, &size);
        m_sizeQueryError = GetLastError();
        // Rounded up to whole DWORDs, plus one, so that the buffer is never empty: a size of 44
        // gives 12 elements, and a size of 0 still gives 1.
        m_tokenUser.assign((size + 3) / 4 + 1, 0);
        const BOOL ok = GetTokenInformation(token, TokenUser, m_tokenUser.data(),
                                            static_cast<DWORD>(m_tokenUser.size() * 4), &size);
        // The text is made before the token is closed, because CloseHandle may change the last
        // error.
        const std::string failure = ok ? "" : Failed("GetTokenInformation");
        if (!CloseHandle(token)) {
            return Failed("CloseHandle of the token");
        }
        return failure;
    }

    SECURITY_DESCRIPTOR m_descriptor = {};
    SECURITY_ATTRIBUTES m_attributes = {};
    std::vector<DWORD> m_tokenUser;
    std::vector<DWORD> m_acl;
};

// --- The other side: a helper process running as another account ------------------

// PipeAs <account> <action> <path> [instances]
//   serve: creates the instances, says "listening", and serves the client of
//          the newest one: says "got <message>" for its first message.
//   open:  opens the pipe and says "opened".
// A refusal is "error <code>".
QR_TEST_HELPER(PipeAs) {
    const std::string& account = args.at(0);
    const std::string& action = args.at(1);
    const std::wstring path = qrtest::Widen(args.at(2));
    // A missing fourth argument means one instance. The first three are required: at() throws if
    // one is absent.
    const int instances = args.size() > 3 ? std::atoi(args[3].c_str()) : 1;
    // Failing to change accounts is a broken test setup and exits with 2. A refused pipe call is a
    // valid answer: it is reported as a line, and the helper exits with 0.
    if (!qrtest::BecomeAccount(account)) {
        qrtest::Signal("cannot become " + account);
        return 2;
    }
    if (action == "open") {
        const Opened client = OpenPipe(path);
        qrtest::Signal(client.handle.Valid() ? "opened" : "error " + std::to_string(client.error));
        return 0;
    }
    std::vector<Opened> created;
    for (int i = 0; i < instances; ++i) {
        // Kept in the vector so that every instance stays open until the helper ends; a handle
        // local to the loop would close its instance again at once.
        created.push_back(CreateInstance(path));
        if (!created.back().handle.Valid()) {
            qrtest::Signal("error " + std::to_string(created.back().error));
            return 0;
        }
    }
    // Sent only when all instances exist. The tests wait for this line before they open the pipe,
    // so they do not race with its creation.
    qrtest::Signal("listening");
    // Clients take the oldest instances first; the newest waits for the last.
    HANDLE newest = created.back().handle.Get();
    // The outcome is not looked at: a client that opened the pipe before this call makes it fail
    // with ERROR_PIPE_CONNECTED, and the read below works just as well.
    Connect(newest);
    qrtest::Signal("got " + ReadText(newest).data);
    return 0;
}

std::unique_ptr<qrtest::ChildProcess> StartAs(const std::string& account, const std::string& action,
                                              const std::wstring& path, int instances = 1) {
    // The order is that of the helper's arguments. The instance count is always passed, and "open"
    // ignores it.
    return qrtest::ChildProcess::StartHelper(
        "PipeAs", {account, action, qrtest::Narrow(path), std::to_string(instances)});
}

// The helper's next line.
std::string Answer(qrtest::ChildProcess& child) {
    std::string line;
    // Without a line, the text returned matches none of the expected answers, so the comparison in
    // the test fails and shows what the helper did print.
    return child.ReadLine(line) ? line : "no answer; output: " + child.Output();
}

// --- Tests ---------------------------------------------------------------------------------

using SecurityDescriptor = PipeTest;

TEST_F(SecurityDescriptor, OneOfTheCreatingAccountIsBuiltAndAccepted) {
    CreatorOnlyDescriptor descriptor;
    ASSERT_EQ(descriptor.Build(), "");
    EXPECT_FALSE(descriptor.m_sizeQueryOk) << "GetTokenInformation without a buffer";
    EXPECT_EQ(descriptor.m_sizeQueryError, ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(descriptor.Acl()->AceCount, 1);
    // An empty result means that there is no SID to compare with here, and the check is left out.
    const std::vector<unsigned char> own = OwnAccountSid();
    if (!own.empty()) {
        const auto* creator = static_cast<const unsigned char*>(descriptor.Creator());
        // Has to stop the test on a mismatch, because the next statement reads own.size() bytes
        // from the descriptor's SID.
        ASSERT_EQ(GetLengthSid(descriptor.Creator()), own.size());
        EXPECT_EQ(std::vector<unsigned char>(creator, creator + own.size()), own)
            << "not S-1-22-1-<effective uid>";
    }

    ServerOptions options;
    options.security = descriptor.Attributes();
    OwnedHandle server = NewInstance(options);
    OwnedHandle client = NewClient();
    // The client came before the server's Connect, which then fails with ERROR_PIPE_CONNECTED.
    // That means a usable connection, as the delivery below shows.
    EXPECT_TRUE(FailedWith(Connect(server.Get()), ERROR_PIPE_CONNECTED));
    EXPECT_TRUE(Delivers(client.Get(), server.Get(), "admitted"));
}

// The namespace as other accounts see it.
class LinuxNamespaceAcrossAccounts : public PipeTest {
protected:
    void SetUp() override { qrtest::RequireOtherAccounts(); }
};

TEST_F(LinuxNamespaceAcrossAccounts, APipeOfAnotherAccountIsFound) {
    auto server = StartAs(kTestAccount, "serve", Path());
    // Each call to Answer takes one line, so "listening" must be consumed here before the "got"
    // line can be read further down.
    ASSERT_EQ(Answer(*server), "listening");
    EXPECT_TRUE(Succeeded(WaitForPipe(Path(), BoundTimeOut())));
    OwnedHandle client = NewClient();
    ASSERT_TRUE(Succeeded(Write(client.Get(), "across accounts"), 15));
    EXPECT_EQ(Answer(*server), "got across accounts");
}

TEST_F(LinuxNamespaceAcrossAccounts, TheInstancesOfAKilledServerVanishAtOnce) {
    // Two instances, so that the kill hits both kinds: the client below takes one, and the other
    // is still free.
    auto killed = StartAs(kRoot, "serve", Path(), 2);
    ASSERT_EQ(Answer(*killed), "listening");
    OwnedHandle client = NewClient();
    killed->Kill();
    int exitCode = 0;
    // Only once the process is gone has the system closed its descriptors; looking the name up
    // earlier could still find the pipe.
    ASSERT_TRUE(killed->Wait(exitCode));

    EXPECT_TRUE(RefusedWith(OpenPipe(Path()), ERROR_FILE_NOT_FOUND));
    // The code matters: a wait for a leftover instance would end with ERROR_SEM_TIMEOUT after 300
    // ms.
    EXPECT_TRUE(FailedWith(WaitForPipe(Path(), 300), ERROR_FILE_NOT_FOUND));
    EXPECT_TRUE(FailedWith(ReadText(client.Get()).outcome, ERROR_BROKEN_PIPE));

    // The name is free again, for another account too.
    auto next = StartAs(kTestAccount, "serve", Path());
    ASSERT_EQ(Answer(*next), "listening");
    OwnedHandle nextClient = NewClient();
    ASSERT_TRUE(Succeeded(Write(nextClient.Get(), "restarted"), 9));
    EXPECT_EQ(Answer(*next), "got restarted");
}

using LinuxNamespace = PipeTest;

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
            // The connection must have reached this very instance; had the name led elsewhere,
            // Connect would find no client.
            EXPECT_TRUE(FailedWith(Connect(server.Get()), ERROR_PIPE_CONNECTED));
            EXPECT_TRUE(Delivers(client.handle.Get(), server.Get(), "local"));
            client.handle.Close();
            EXPECT_TRUE(Succeeded(qrconf::Disconnect(server.Get())));
            // Each case that opens needs an instance that listens, and this one has been used. The
            // new one is created before the assignment replaces the old, so for a moment both
            // exist under the name.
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
        // A child gets its environment when it starts, so the variable is changed only around the
        // start. Putting the previous value back keeps this process, and the helpers of later
        // tests, in their own namespace.
        const std::string previous = SetEnvironment("QUILLRUN_PIPE_NAMESPACE", space);
        auto child = StartAs(kRoot, action, path);
        SetEnvironment("QUILLRUN_PIPE_NAMESPACE", previous);
        return child;
    };
    // The pipe name is part of the namespace's name, which keeps tests with different pipe names
    // out of each other's namespaces.
    const std::string spaceA = "conformance-a-" + qrtest::Narrow(m_name);
    const std::string spaceB = "conformance-b-" + qrtest::Narrow(m_name);

    auto server = startIn(spaceA, "serve", Path());
    ASSERT_EQ(Answer(*server), "listening");
    EXPECT_TRUE(RefusedWith(OpenPipe(Path()), ERROR_FILE_NOT_FOUND)) << "the default namespace";
    // Both attempts that must fail come before the one that succeeds, since that one takes the
    // server's only instance. The 2 is ERROR_FILE_NOT_FOUND: the pipe is not visible, rather than
    // busy or refused.
    EXPECT_EQ(Answer(*startIn(spaceB, "open", Path())), "error 2") << "another namespace";
    EXPECT_EQ(Answer(*startIn(spaceA, "open", Path())), "opened") << "the same namespace";
}

TEST_F(LinuxNamespace, NoDescriptorOfAPipeLeaksIntoAChildProcess) {
    if (!OnLinux()) {
        GTEST_SKIP() << "Linux only: our layer's descriptors; Windows pipe handles are not "
                        "inherited unless asked for";
    }
    // Taken before the connection exists; whatever is open afterwards and was not in this list is
    // counted as the pipe's.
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
        // Other targets, such as file paths, may be open in the child for its own reasons. For
        // them only the close-on-exec flag is checked, not their absence from the child.
        return target.compare(0, 7, "socket:") == 0 || target.compare(0, 5, "pipe:") == 0;
    };
    // With an empty list both loops below would pass without checking anything.
    ASSERT_FALSE(layers.empty()) << "a pipe end with no descriptor";
    for (const Descriptor& descriptor : layers) {
        EXPECT_TRUE(ClosesOnExec(descriptor.fd)) << descriptor.target << " lacks FD_CLOEXEC";
    }

    // The connection is still open here, so a descriptor that could be inherited would be.
    auto child = qrtest::ChildProcess::StartHelper("ListDescriptors");
    int exitCode = -1;
    ASSERT_TRUE(child->Wait(exitCode));
    const std::string inherited = child->Output();
    for (const Descriptor& descriptor : layers) {
        if (unique(descriptor.target)) {
            // The line break ties the match to the end of a line, so a target is not found as the
            // beginning of a longer one.
            EXPECT_EQ(inherited.find(descriptor.target + "\n"), std::string::npos)
                << descriptor.target << " is open in the child";
        }
    }
}

// Lists what the process's descriptors link to, one a line.
QR_TEST_HELPER(ListDescriptors) {
    // Runs in the child and includes what the child opened itself, which is why the test looks for
    // particular targets instead of expecting an empty list.
    for (const Descriptor& descriptor : OpenDescriptors()) {
        qrtest::Signal(descriptor.target);
    }
    return 0;
}

} // namespace
} // namespace qrconf
