// Every name our Linux declarations define is compared with <windows.h> or
// excused with a reason: the headers themselves are read, so a name added
// to them and not to ContractNames.h is seen.
#include "ContractNames.h"

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace {

#define QR_CONTRACT_NAME(name) #name,
const char* const kCompared[] = {QR_CONTRACT_VALUES(QR_CONTRACT_NAME) QR_CONTRACT_TYPES(
    QR_CONTRACT_NAME) QR_CONTRACT_AUTHORITIES(QR_CONTRACT_NAME)};

std::string ReadText(const char* path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

bool IsNameCharacter(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_';
}

// The last identifier in `text`: the name a declarator declares.
std::string LastName(const std::string& text) {
    std::size_t end = text.size();
    while (end > 0 && !IsNameCharacter(text[end - 1])) {
        --end;
    }
    std::size_t begin = end;
    while (begin > 0 && IsNameCharacter(text[begin - 1])) {
        --begin;
    }
    return text.substr(begin, end - begin);
}

// The names of the #defines and typedefs in `text`, without its comments.
// A typedef's names are its declarators after the body, if it has one.
void CollectNames(std::string text, std::set<std::string>& names) {
    for (std::size_t comment = text.find("//"); comment != std::string::npos;
         comment = text.find("//", comment)) {
        text.erase(comment, text.find('\n', comment) - comment);
    }
    std::istringstream lines(text);
    std::string declarations;
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string first;
        std::string name;
        words >> first;
        if (first == "#define" && words >> name) {
            names.insert(name.substr(0, name.find('(')));
        } else if (first.empty() || first[0] != '#') {
            declarations += line + '\n';
        }
    }
    for (std::size_t at = declarations.find("typedef "); at != std::string::npos;
         at = declarations.find("typedef ", at + 1)) {
        int depth = 0;
        std::size_t end = at;
        std::size_t afterBody = at + 8;
        for (; end < declarations.size(); ++end) {
            const char c = declarations[end];
            depth += c == '{' ? 1 : c == '}' ? -1 : 0;
            afterBody = c == '}' && depth == 0 ? end + 1 : afterBody;
            if (c == ';' && depth == 0) {
                break;
            }
        }
        std::istringstream declarators(declarations.substr(afterBody, end - afterBody));
        for (std::string declarator; std::getline(declarators, declarator, ',');) {
            names.insert(LastName(declarator));
        }
    }
}

TEST(LinuxContract, EveryDeclaredNameIsComparedOrExcused) {
    // win32_api.h's own declarations follow its first #else; before it is
    // the Windows branch.
    const std::string api = ReadText(QUILLRUN_WIN32_API_HEADER);
    const std::size_t linuxBranch = api.find("\n#else\n");
    ASSERT_NE(linuxBranch, std::string::npos) << QUILLRUN_WIN32_API_HEADER;
    std::set<std::string> declared;
    CollectNames(api.substr(linuxBranch), declared);
    // The public headers it includes, which Linux hosts get with Quillrun.h.
    for (const auto& entry : std::filesystem::directory_iterator(QUILLRUN_LINUX_PUBLIC_HEADERS)) {
        const std::string text = ReadText(entry.path().string().c_str());
        ASSERT_FALSE(text.empty()) << entry.path();
        CollectNames(text, declared);
    }
    ASSERT_GT(declared.size(), 100u) << "the headers were not read as expected";

    std::set<std::string> covered(std::begin(kCompared), std::end(kCompared));
    for (const qrcontract::NotCompared& excused : qrcontract::kNotCompared) {
        EXPECT_TRUE(covered.insert(excused.name).second) << excused.name << " is compared too";
        EXPECT_EQ(declared.count(excused.name), 1u) << excused.name << " is no longer declared";
    }
    for (const std::string& name : declared) {
        EXPECT_EQ(covered.count(name), 1u)
            << name << " is neither compared with <windows.h> nor excused (ContractNames.h)";
    }
}

} // namespace
