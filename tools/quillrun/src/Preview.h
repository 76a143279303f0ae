// How the tool shows a message: its length and a short look at its bytes.
#ifndef QUILLRUN_TOOL_PREVIEW_H
#define QUILLRUN_TOOL_PREVIEW_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace quillrun {

// "(empty)"; "\"text\"" for UTF-8 text without C0 control characters other
// than tab, CR and LF (which are escaped), with the C1 controls, the
// bidirectional marks, embeddings, overrides and isolates, line separators
// and invisible format characters shown as \uXXXX;
// the first 16 bytes in hex otherwise (any other C0 control, DEL, bytes that
// are not UTF-8). Nothing a peer sends reaches a terminal raw. Long messages
// are cut, and the cut is marked with "...".
std::string Preview(const unsigned char* data, std::size_t size);

// "1 byte", "13 bytes".
std::string Bytes(std::uint64_t count);

// "13 bytes \"hello, server\"": a count and its preview, as every line about
// a message shows it.
std::string Describe(const unsigned char* data, std::size_t size);

} // namespace quillrun

#endif
