// An endpoint's Read: the frame reader on the endpoint's handle, with the
// state codes and the message text of the library.
#include "ReadMessage.h"

#include "error/RaisePipeError.h"

#include <win32_api.h>

namespace {

class PipeReport {
public:
    explicit PipeReport(CPipeHandle& pipe) : m_pipe(pipe) {}
    [[noreturn]] void Fail(DWORD code) {
        m_pipe.m_state = Failed;
        RaisePipeError(kErrorReadingPipe, code);
    }

private:
    CPipeHandle& m_pipe;
};

} // namespace

unsigned char* ReadMessage(CPipeHandle& pipe, EndpointFrame& partial, int maxMessageSize,
                           int* size) {
    pipe.m_state = Reading;
    if (partial.connection != pipe.m_connection) {
        partial.frame.Forget(); // taken on a connection that has ended since
        partial.connection = pipe.m_connection;
    }
    PipeReport report(pipe);
    unsigned char* message =
        quillrun::ReadFrame(pipe.m_handle, partial.frame, maxMessageSize, size, report);
    pipe.m_state = ReadDone;
    return message;
}
