// quillrun: the command-line host of Quillrun. A small program that uses the
// library's public interface alone; start reading at Serve.cpp and Send.cpp.
#include "CommandLine.h"
#include "platform/Console.h"

int main(int argc, char** argv) {
    quillrun::ConsoleSetup console;
    return quillrun::RunCommandLine(quillrun::Utf8Arguments(argc, argv));
}
