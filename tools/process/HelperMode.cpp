/*
 * Builds and recognises the command line that makes the program run one of its helpers: a flag,
 * the helper's name, then its arguments. HelperArguments writes the order that the other two
 * functions read back, so they must change together.
 */
#include "process/HelperMode.h"

#include <cstdio>
#include <cstring>

namespace qrprocess {

namespace {

constexpr const char* kHelperFlag = "--quillrun-helper";

} // namespace

std::vector<std::string> HelperArguments(const std::string& helper,
                                         const std::vector<std::string>& args) {
    std::vector<std::string> all{kHelperFlag, helper};
    all.insert(all.end(), args.begin(), args.end());
    return all;
}

const char* AskedHelper(int argc, char** argv) {
    // argc includes the program name, so a flag with no helper name after it counts as no request.
    if (argc < 3 || std::strcmp(argv[1], kHelperFlag) != 0) {
        return nullptr;
    }
    return argv[2];
}

std::optional<int> RunHelperIfAsked(int argc, char** argv, const Helpers& helpers) {
    const char* asked = AskedHelper(argc, argv);
    if (asked == nullptr) {
        return std::nullopt;
    }
    const auto found = helpers.find(asked);
    if (found == helpers.end()) {
        std::fprintf(stderr, "no helper mode %s\n", asked);
        return 99;
    }
    return found->second(std::vector<std::string>(argv + 3, argv + argc));
}

} // namespace qrprocess
