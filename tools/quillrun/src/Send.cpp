// quillrun send: one client connection, one message after another.
#include "Commands.h"
#include "Endpoint.h"
#include "Output.h"
#include "Preview.h"
#include "Timeout.h"

#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>

namespace quillrun {

namespace {

using MessageBytes = std::vector<unsigned char>;

MessageBytes FromText(const std::string& text) {
    return MessageBytes(text.begin(), text.end());
}

// Read before anything touches the pipe, so that a bad path fails alone.
MessageBytes ReadFile(const std::string& path) {
    std::ifstream file(std::filesystem::u8path(path), std::ios::binary);
    if (!file) {
        throw UsageError("cannot open the file '" + path + "'");
    }
    MessageBytes content((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (file.bad()) {
        throw UsageError("cannot read the file '" + path + "'");
    }
    return content;
}

std::string ReplyText(const MessageBytes& sent, const Message& reply) {
    if (reply.Size() == 0 && !sent.empty()) {
        return "reply (empty): the server dropped the message, as over its limit";
    }
    return "reply " + Describe(reply.Data(), reply.Size());
}

void SendOne(IProcessConnection& client, const MessageBytes& message, bool expectReply) {
    WriteBytes(client, message.data(), message.size());
    std::string line = "sent " + Describe(message.data(), message.size());
    if (expectReply) {
        Message reply(client);
        line += "; " + ReplyText(message, reply);
    }
    PrintLine(line);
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

    return RunWithin(settings.timeout, [&] {
        Endpoint client(NewClient(settings.name.wide, settings.server.wide));
        client->Connect();
        for (const MessageBytes& message : messages) {
            SendOne(*client, message, settings.expectReply);
        }
        if (settings.fromStdin) {
            // Line by line as they come, so that typing at a terminal is a
            // conversation.
            std::string line;
            while (std::getline(std::cin, line)) {
                if (!line.empty() && line.back() == '\r') {
                    line.pop_back();
                }
                SendOne(*client, FromText(line), settings.expectReply);
            }
        }
        return kExitSuccess;
    });
}

} // namespace quillrun
