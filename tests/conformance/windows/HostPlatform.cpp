/*
 * Reads the computer name from the environment and answers everything else with fixed values, so
 * that shared tests can make the same calls here.
 */
#include "HostPlatform.h"

#include <cstdlib>

namespace qrconf {

std::string HostName() {
    const char* name = std::getenv("COMPUTERNAME");
    return name != nullptr ? name : "";
}

std::string SetEnvironment(const char*, const std::string&) {
    return "";
}

std::vector<Descriptor> OpenDescriptors() {
    return {};
}

bool ClosesOnExec(int) {
    return true;
}

void AllowDescriptors(unsigned long) {}

std::vector<unsigned char> OwnAccountSid() {
    return {};
}

} // namespace qrconf
