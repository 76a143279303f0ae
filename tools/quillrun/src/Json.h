// Text for JSON output: the one escaping the tool's JSON lines share.
#ifndef QUILLRUN_TOOL_JSON_H
#define QUILLRUN_TOOL_JSON_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace quillrun {

// `text`, UTF-8 already, quoted and escaped for JSON.
std::string JsonString(const std::string& text);

// One message as a JSON object: {"size": 5, "preview": "\"hello\""}.
std::string JsonMessage(const unsigned char* data, std::size_t size);

// A line of --json for message `number`: its time of day and the messages
// given as "key": object pairs already, '{"time": ..., "message": N, ...}'.
std::string JsonLine(std::uint64_t number, const std::string& members);

} // namespace quillrun

#endif
