// quillrun demo: a tour of the library. This process is the client; a second
// one, `quillrun serve`, is the server, and every line it prints is shown
// where it happens, marked "server |".
#include "Commands.h"
#include "Endpoint.h"
#include "Output.h"
#include "Preview.h"
#include "StateNames.h"
#include "Utf8.h"

#include "process/ChildProcess.h"

#include <cstring>

namespace quillrun {

namespace {

constexpr int kLimit = 1 << 20;     // the server's limit: 1 MiB exactly
constexpr std::size_t kColumn = 50; // where the state column starts

class Server {
public:
    explicit Server(const std::string& name)
        : m_process(qrprocess::SelfPath(),
                    {"serve", name, "--limit", std::to_string(kLimit), "--clients", "1"}) {}

    // Shows the server's next `count` lines. Each comes at a point the
    // conversation fixes (the server prints before it answers), so reading
    // them here keeps both sides in order without any waiting of our own.
    void Show(int count) {
        for (int i = 0; i < count; ++i) {
            std::string line;
            if (!m_process.ReadLine(line)) {
                throw Failure("the server ended before it should have");
            }
            PrintLine("  server | " + line);
        }
    }

    // Shows the rest of its output, then returns its exit status.
    int Finish() {
        std::string line;
        while (m_process.ReadLine(line)) {
            PrintLine("  server | " + line);
        }
        int exitCode = 0;
        m_process.Wait(exitCode);
        return exitCode;
    }

private:
    qrprocess::ChildProcess m_process; // a server still running is ended with it
};

void Step(const std::string& call, IProcessConnection& endpoint) {
    const std::string text = "  " + call;
    const std::size_t padding = text.size() < kColumn ? kColumn - text.size() : 1;
    PrintLine(text + std::string(padding, ' ') + StateText(endpoint.GetState()));
}

std::vector<unsigned char> Text(const char* text) {
    return std::vector<unsigned char>(text, text + std::strlen(text));
}

std::vector<unsigned char> Counting(std::size_t size) {
    std::vector<unsigned char> data(size);
    for (std::size_t i = 0; i < size; ++i) {
        data[i] = static_cast<unsigned char>(i);
    }
    return data;
}

std::string Echo(const std::vector<unsigned char>& sent, const Message& reply) {
    if (sent.size() > 1024 && reply.Size() == sent.size() &&
        std::memcmp(reply.Data(), sent.data(), sent.size()) == 0) {
        return Bytes(reply.Size()) + ", the same bytes";
    }
    if (reply.Size() == 0 && !sent.empty()) {
        return "0 bytes: the answer to a drop";
    }
    return Describe(reply.Data(), reply.Size());
}

// One message there and its answer back, with the server's line between.
void Exchange(IProcessConnection& client, Server& server, const std::vector<unsigned char>& message,
              const std::string& note = std::string()) {
    WriteBytes(client, message.data(), message.size());
    Step("Write " + (note.empty() ? Describe(message.data(), message.size()) : note), client);
    server.Show(1);
    Message reply(client);
    Step("Read  " + Echo(message, reply), client);
}

void ShowMissingPipe(const std::string& name) {
    PrintLine("");
    PrintLine("a pipe that does not exist: " + PipePath(name));
    Endpoint missing(ClientPipeNew(Utf8ToWide(name).value().c_str(), nullptr));
    try {
        missing->Connect();
        throw Failure("connected to a pipe that should not exist");
    } catch (const CNamedPipeIOException& error) {
        PrintLine("  Connect() threw CNamedPipeIOException");
        PrintLine("    what()          " + std::string(error.what()));
        PrintLine("    GetErrorCode()  " + std::to_string(error.GetErrorCode()));
        PrintLine(std::string("    GetPipeExists() ") + (error.GetPipeExists() ? "true" : "false"));
    }
    // A failed Connect leaves the endpoint as it was.
    Step("GetState()", *missing);
}

} // namespace

int Demo() {
    const std::string name = "quillrun-demo-" + std::to_string(qrprocess::CurrentProcessId());
    PrintLine(std::string("Quillrun ") + QUILLRUN_VERSION +
              " demo: this process is a client, a second one the server");
    PrintLine("");
    PrintLine("$ quillrun serve " + name + " --limit " + std::to_string(kLimit) + " --clients 1");
    Server server(name);
    server.Show(2); // listening, and its settings

    PrintLine("");
    PrintLine("  client" + std::string(kColumn - 8, ' ') + "GetState()");
    Endpoint client(ClientPipeNew(Utf8ToWide(name).value().c_str(), nullptr));
    Step("ClientPipeNew(L\"" + name + "\", nullptr)", *client);
    client->Connect();
    Step("Connect()", *client);
    server.Show(1);

    Exchange(*client, server, Text("hello, server"));
    Exchange(*client, server, {});
    Exchange(*client, server, Counting(kLimit), Bytes(kLimit) + ", the limit");
    Exchange(*client, server, Counting(kLimit + 1), Bytes(kLimit + 1) + ", one over");
    Exchange(*client, server, Text("still talking after the drop"));

    ShowMissingPipe(name + "-nobody");

    PrintLine("");
    PrintLine("stopping: the server serves one client, so closing ends it");
    client->Close();
    Step("Close()", *client);
    client.Close();
    PrintLine("  PipeDelete(&client)");
    const int status = server.Finish();
    PrintLine("server exited with status " + std::to_string(status));
    return status == 0 ? kExitSuccess : kExitPipeError;
}

} // namespace quillrun
