// The few things about the console and the command line that differ between
// Windows and Linux.
#ifndef QUILLRUN_TOOL_CONSOLE_H
#define QUILLRUN_TOOL_CONSOLE_H

#include <string>
#include <vector>

namespace quillrun {

// The command line as UTF-8, the program's name first. Windows hands main
// its arguments in the ANSI code page, so there they are taken from the wide
// command line instead; Linux hands them over as they were typed.
std::vector<std::string> Utf8Arguments(int argc, char** argv);

// Whether standard output is a terminal: progress lines are for people, not
// for files and pipes.
bool StdoutIsTerminal();
bool StderrIsTerminal();

// Standard output passes bytes as they are: no newline translation on
// Windows; nothing to do on Linux.
void SetStdoutBinary();
// The same for standard input.
void SetStdinBinary();

// Makes a Windows console show our UTF-8 output, for the life of this object;
// nothing to do on Linux.
class ConsoleSetup {
public:
    ConsoleSetup();
    ~ConsoleSetup();
    ConsoleSetup(const ConsoleSetup&) = delete;
    ConsoleSetup& operator=(const ConsoleSetup&) = delete;

private:
    unsigned m_previousCodePage = 0;
};

} // namespace quillrun

#endif
