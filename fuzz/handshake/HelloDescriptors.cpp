#include "HelloDescriptors.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <new>
#include <utility>

namespace handshakefuzz {

// Falls back to the running executable, read-only, where no unnamed temporary file can be opened.
// A temporary file that cannot be grown to a page gives an invalid descriptor, with no fallback.
UniqueFd RegularFile() {
    UniqueFd file(open(P_tmpdir, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    if (!file.Valid()) {
        file = UniqueFd(open("/proc/self/exe", O_RDONLY | O_CLOEXEC));
    } else if (ftruncate(file.Get(), kPage) != 0) {
        file.Reset();
    }
    return file;
}

namespace {

// How much of a memfd of `size` bytes the peer maps: all the server maps
// when it is there, else the counters' page when that is.
std::size_t ViewOf(off_t size) {
    if (size >= static_cast<off_t>(kMapping)) {
        return kMapping;
    }
    return size >= static_cast<off_t>(kPage) ? kPage : 0;
}

} // namespace

Brought MakePage(FuzzInput& input, SharedState*& mapping, std::size_t& mapped) {
    static const off_t kSizes[] = {
        kMapping,         0,           kPage, kPage + kRing, kMapping - 1, kMapping + 1,
        kMapping + kPage, 2 * kMapping};
    const off_t size = kSizes[input.Byte() % 8];
    const std::uint8_t sealBits = input.Byte();
    const std::uint8_t magicChoice = input.Byte();
    Brought page;
    page.kind = Kind::Memfd;
    page.kept = UniqueFd(
        memfd_create("fuzz-page", MFD_CLOEXEC | ((sealBits & 1) != 0 ? MFD_ALLOW_SEALING : 0u)));
    // The page's first contents, as the client lays them out.
    alignas(SharedState) unsigned char image[kPage] = {};
    SharedState* state = new (image) SharedState{};
    state->magic = magicChoice == 0 ? SharedState::kMagic : SharedState::kMagic ^ magicChoice;
    for (unsigned writes = input.Byte() % 8; writes > 0; --writes) {
        const PageWrite write = ReadPageWrite(input);
        Apply(*state, write);
        page.written |= 1u << write.field;
    }
    const std::size_t filled = std::min<std::size_t>(static_cast<std::size_t>(size), kPage);
    if (!page.kept.Valid() || ftruncate(page.kept.Get(), size) != 0 ||
        pwrite(page.kept.Get(), image, filled, 0) != static_cast<ssize_t>(filled)) {
        return Brought{};
    }
    unsigned seals = 0;
    const std::pair<unsigned, unsigned> kSealBits[] = {{2, F_SEAL_SHRINK},
                                                       {4, F_SEAL_GROW},
                                                       {8, F_SEAL_WRITE},
                                                       {16, F_SEAL_FUTURE_WRITE},
                                                       {32, F_SEAL_SEAL}};
    for (const auto& bit : kSealBits) {
        seals |= (sealBits & bit.first) != 0 ? bit.second : 0u;
    }
    // A writable mapping must come before a future-write seal, and would
    // stop a write seal.
    const std::size_t view = ViewOf(size);
    if (view != 0 && (seals & F_SEAL_WRITE) == 0) {
        void* at = mmap(nullptr, view, PROT_READ | PROT_WRITE, MAP_SHARED, page.kept.Get(), 0);
        mapping = at == MAP_FAILED ? nullptr : static_cast<SharedState*>(at);
        mapped = mapping != nullptr ? view : 0;
    }
    if (seals != 0) {
        fcntl(page.kept.Get(), F_ADD_SEALS, seals);
    }
    const int actual = fcntl(page.kept.Get(), F_GET_SEALS);
    const unsigned held = actual < 0 ? 0u : static_cast<unsigned>(actual);
    page.goodPage = (held & F_SEAL_SHRINK) != 0 && (held & F_SEAL_GROW) != 0 &&
                    (held & (F_SEAL_WRITE | F_SEAL_FUTURE_WRITE)) == 0 &&
                    size == static_cast<off_t>(kMapping) && magicChoice == 0;
    page.sent = UniqueFd(fcntl(page.kept.Get(), F_DUPFD_CLOEXEC, 0));
    return page;
}

Brought MakePair(Kind kind) {
    Brought end;
    end.kind = kind;
    int pair[2];
    if (socketpair(AF_UNIX, (kind == Kind::StreamEnd ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, 0,
                   pair) == 0) {
        end.sent = UniqueFd(pair[0]);
        end.kept = UniqueFd(pair[1]);
    }
    return end;
}

} // namespace handshakefuzz
