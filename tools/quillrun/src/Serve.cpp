// quillrun serve: N instances of one pipe (--instances), each served by a
// thread of its own, one client after another (ServeInstance.h). A client
// gets any instance that is free. Ctrl-C and --timeout stop every instance.
#include "Commands.h"
#include "Endpoint.h"
#include "Output.h"
#include "NameArguments.h"
#include "Preview.h"
#include "ServeInstance.h"
#include "ServeRun.h"
#include "platform/StopSignal.h"

#include <thread>
#include <vector>

namespace quillrun {

namespace {

std::string Settings(const ServeSettings& settings) {
    return (settings.instances > 1 ? std::to_string(settings.instances) + " instances, " : "") +
           "limit " + Bytes(static_cast<std::uint64_t>(settings.limit)) + ", buffers " +
           std::to_string(settings.inBuffer) + "/" + std::to_string(settings.outBuffer) + ", " +
           AccessDescription(settings.access) + ", " + (settings.echo ? "echo" : "no replies");
}

} // namespace

int Serve(const ServeSettings& settings) {
    // Looked at before our instances exist, which would answer for themselves.
    const bool shared = LocalPipeExists(settings.name);
    // Every instance listens before the first line says so.
    std::vector<Endpoint> servers;
    for (std::size_t i = 0; i < settings.instances; ++i) {
        servers.emplace_back(ServerPipeNew(settings.name.wide.c_str(), settings.outBuffer,
                                           settings.inBuffer, settings.limit,
                                           settings.access == Access::PlatformDefault));
    }
    ServeRun run(settings);
    // Ctrl-C stops every instance, wherever each is blocked.
    const StopSignal signal([&run] { run.RequestStop(); });
    PrintLine("listening on " + PipePath(settings.name.text) +
              (shared ? ", as one more instance: another server has this name already, and "
                        "each client reaches one of the two"
                      : ""));
    PrintLine("  " + Settings(settings) + "; Ctrl-C stops");
    std::vector<int> exitCodes(servers.size(), kExitSuccess);
    std::vector<std::thread> threads;
    for (std::size_t i = 1; i < servers.size(); ++i) {
        threads.emplace_back([&, i] { exitCodes[i] = ServeInstance(*servers[i], i + 1, run); });
    }
    exitCodes[0] = ServeInstance(*servers[0], 1, run);
    for (std::thread& thread : threads) {
        thread.join();
    }
    for (Endpoint& server : servers) {
        server.Close();
    }
    PrintLine(run.Summary());
    for (const int code : exitCodes) {
        if (code != kExitSuccess) {
            return code;
        }
    }
    // Stopped by the deadline, or done only after it (the last client cut
    // short): a failure for whoever runs us from a script.
    run.TimeLimit().Check();
    return kExitSuccess;
}

} // namespace quillrun
