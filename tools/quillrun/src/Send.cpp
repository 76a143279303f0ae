// quillrun send: one client connection, one message after another.
#include "Commands.h"
#include "Endpoint.h"
#include "Json.h"
#include "Output.h"
#include "Preview.h"
#include "ReplySink.h"
#include "Timeout.h"
#include "platform/Console.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace quillrun {

namespace {

using MessageBytes = std::vector<unsigned char>;

MessageBytes FromText(const std::string& text) {
    return MessageBytes(text.begin(), text.end());
}

// Read before anything touches the pipe, so that a bad path fails alone.
MessageBytes ReadFile(const std::string& path) {
    const std::filesystem::path file_path = std::filesystem::u8path(path);
    std::error_code error;
    // With an error code this call does not throw. A path that does not exist gives false here and
    // is reported by the failed open below.
    if (std::filesystem::is_directory(file_path, error)) {
        throw UsageError("'" + path + "' is a folder: --file sends one file");
    }
    std::ifstream file(file_path, std::ios::binary);
    if (!file) {
        throw UsageError("cannot open the file '" + path + "'");
    }
    try {
        // The extra parentheses keep the line from being read as a function declaration.
        MessageBytes content((std::istreambuf_iterator<char>(file)),
                             std::istreambuf_iterator<char>());
        // Reaching the end of the file is normal and does not set bad(); a read error does, and
        // falls through to the same message as the exception.
        if (!file.bad()) {
            return content;
        }
    } catch (const std::ios_base::failure&) {
        // The stream's buffer reports a failed read by throwing, whatever
        // the stream's own exception mask says.
    }
    throw UsageError("cannot read the file '" + path + "'");
}

struct Outcome {
    std::uint64_t sent = 0;
    std::uint64_t dropped = 0;
    std::uint64_t overLimit = 0; // replies longer than --limit, dropped here
};

bool Dropped(const MessageBytes& sent, const Message& reply) {
    return reply.Delivered() && reply.Size() == 0 && !sent.empty();
}

std::string ReplyText(const MessageBytes& sent, const Message& reply) {
    if (!reply.Delivered()) {
        return "reply dropped: longer than --limit";
    }
    if (Dropped(sent, reply)) {
        return "reply (empty): the server dropped the message, as over its limit";
    }
    return "reply " + Describe(reply.Data(), reply.Size());
}

bool SameBytes(const MessageBytes& sent, const Message& reply) {
    // The lengths are compared first, so memcmp stays within both buffers, and it is skipped for
    // empty messages, whose data pointer may be null.
    return reply.Size() == sent.size() &&
           (sent.empty() || std::memcmp(reply.Data(), sent.data(), sent.size()) == 0);
}

void SendOne(IProcessConnection& client, ReadLimit& replies, const MessageBytes& message,
             const SendSettings& settings, Sink& sink, Outcome& outcome) {
    WriteBytes(client, message.data(), message.size());
    ++outcome.sent;
    const std::string sent = settings.json
                                 ? "\"sent\": " + JsonMessage(message.data(), message.size())
                                 : "sent " + Describe(message.data(), message.size());
    if (!settings.expectReply) {
        sink.Line(settings.json ? JsonLine(outcome.sent, sent) : sent);
        return;
    }
    Message reply(client, replies);
    sink.Line(settings.json
                  ? JsonLine(outcome.sent,
                             sent + ", \"reply\": " + JsonMessage(reply.Data(), reply.Size()))
                  : sent + "; " + ReplyText(message, reply));
    sink.Write(reply);
    if (!reply.Delivered()) {
        ++outcome.overLimit;
    } else if (Dropped(message, reply)) {
        ++outcome.dropped;
    } else if (settings.checkEcho && !SameBytes(message, reply)) {
        throw Failure("the reply to message " + std::to_string(outcome.sent) +
                      " is not its echo: is the server echoing (not started with --reply none)?");
    }
}

} // namespace

int Send(const SendSettings& settings) {
    std::vector<MessageBytes> messages;
    if (!settings.file.empty()) {
        messages.push_back(ReadFile(settings.file));
    }
    for (const std::string& text : settings.messages) {
        messages.push_back(FromText(text));
    }
    Sink sink(settings.output, settings.outputFormat);

    Outcome outcome;
    RunWithin(settings.timeout, [&](const Deadline& deadline) {
        Endpoint client(NewClient(settings.name.wide, settings.server.wide));
        ReadLimit replies(settings.limit);
        ConnectWaiting(*client, settings.wait, settings.timeout.duration,
                       ClientPipePath(settings.name, settings.server));
        for (std::uint64_t round = 0; round < settings.repeat; ++round) {
            for (const MessageBytes& message : messages) {
                deadline.Check();
                SendOne(*client, replies, message, settings, sink, outcome);
            }
        }
        if (settings.fromStdin) {
            // Message by message as they come, so that typing lines at a
            // terminal is a conversation.
            SetStdinBinary();
            MessageBytes message;
            while (ReadFramed(stdin, settings.inputFormat, message)) {
                SendOne(*client, replies, message, settings, sink, outcome);
            }
        }
        return kExitSuccess;
    });
    // Every message was sent and every reply shown; that some never
    // arrived is still a failure for whoever runs us from a script.
    if (outcome.overLimit > 0) {
        throw Failure(std::to_string(outcome.overLimit) + " of " + std::to_string(outcome.sent) +
                      (outcome.sent == 1 ? " reply was" : " replies were") +
                      " longer than --limit " + std::to_string(settings.limit) +
                      " bytes, and dropped");
    }
    if (outcome.dropped > 0) {
        throw Failure("the server dropped " + std::to_string(outcome.dropped) + " of " +
                      std::to_string(outcome.sent) +
                      (outcome.sent == 1 ? " message" : " messages") + " as over its limit");
    }
    return kExitSuccess;
}

} // namespace quillrun
