#include "Listeners.h"

#include "Errors.h"
#include "UniqueFd.h"

#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstddef>
#include <cstring>

namespace qrlinux {

namespace {

constexpr int kListenState = 10;              // TCP_LISTEN, as the unix diag states count
constexpr unsigned char kReceiveShutdown = 1; // RCV_SHUTDOWN in the kernel's sk_shutdown
// Listings taken at most before the last is trusted whether or not it agrees
// with the one before (sockets that change all the time).
constexpr int kMostListings = 6;

std::size_t Align4(std::size_t size) {
    return (size + 3) & ~std::size_t{3};
}

bool AskForListeners(int netlink) {
    struct {
        nlmsghdr header;
        unix_diag_req request;
    } query{};
    query.header.nlmsg_len = sizeof query;
    query.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    query.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    query.request.sdiag_family = AF_UNIX;
    query.request.udiag_states = 1u << kListenState;
    query.request.udiag_show = UDIAG_SHOW_NAME | UDIAG_SHOW_UID | UDIAG_SHOW_RQLEN;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    return RetryOnInterrupt([&] {
               return sendto(netlink, &query, sizeof query, 0,
                             reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel);
           }) == static_cast<ssize_t>(sizeof query);
}

// One socket's record: its attributes, each bounds-checked against the record.
void ReadRecord(const unsigned char* record, std::size_t size, const std::string& prefix,
                std::vector<AbstractListener>& found) {
    std::size_t attribute = Align4(sizeof(nlmsghdr)) + Align4(sizeof(unix_diag_msg));
    AbstractListener listener;
    bool named = false;
    bool owned = false;
    while (attribute + 4 <= size) {
        std::uint16_t length = 0;
        std::uint16_t type = 0;
        std::memcpy(&length, record + attribute, sizeof length);
        std::memcpy(&type, record + attribute + 2, sizeof type);
        if (length < 4 || attribute + length > size) {
            return;
        }
        const unsigned char* payload = record + attribute + 4;
        const std::size_t payloadSize = length - 4u;
        if (type == UNIX_DIAG_NAME && payloadSize > 1 && payload[0] == '\0') {
            listener.name.assign(reinterpret_cast<const char*>(payload) + 1, payloadSize - 1);
            named = true;
        } else if (type == UNIX_DIAG_UID && payloadSize >= sizeof(std::uint32_t)) {
            std::uint32_t uid = 0;
            std::memcpy(&uid, payload, sizeof uid);
            listener.owner = uid;
            owned = true;
        } else if (type == UNIX_DIAG_SHUTDOWN && payloadSize >= 1) {
            listener.takesConnects = (payload[0] & kReceiveShutdown) == 0;
        } else if (type == UNIX_DIAG_RQLEN && payloadSize >= sizeof(unix_diag_rqlen)) {
            unix_diag_rqlen queue;
            std::memcpy(&queue, payload, sizeof queue);
            listener.queued = queue.udiag_rqueue;
        }
        attribute += Align4(length);
    }
    if (named && owned && listener.name.compare(0, prefix.size(), prefix) == 0) {
        found.push_back(std::move(listener));
    }
}

// One listing over `netlink`; `parts` counts the kernel's answers it came in.
DWORD ListOnce(const UniqueFd& netlink, const std::string& prefix,
               std::vector<AbstractListener>& found, int& parts) {
    found.clear();
    parts = 0;
    if (!AskForListeners(netlink.Get())) {
        return ERROR_NOT_SUPPORTED;
    }
    alignas(nlmsghdr) static thread_local unsigned char buffer[32768];
    for (;;) {
        sockaddr_nl sender{};
        socklen_t senderLength = sizeof sender;
        const ssize_t received = RetryOnInterrupt([&] {
            return recvfrom(netlink.Get(), buffer, sizeof buffer, 0,
                            reinterpret_cast<sockaddr*>(&sender), &senderLength);
        });
        if (received <= 0) {
            return ERROR_NOT_SUPPORTED;
        }
        if (sender.nl_pid != 0) {
            continue; // only the kernel answers for sockets
        }
        ++parts;
        const std::size_t total = static_cast<std::size_t>(received);
        std::size_t offset = 0;
        while (offset + sizeof(nlmsghdr) <= total) {
            nlmsghdr header;
            std::memcpy(&header, buffer + offset, sizeof header);
            if (header.nlmsg_len < sizeof header || offset + header.nlmsg_len > total) {
                return ERROR_NOT_SUPPORTED;
            }
            if (header.nlmsg_type == NLMSG_DONE) {
                return ERROR_SUCCESS;
            }
            if (header.nlmsg_type == NLMSG_ERROR) {
                return ERROR_NOT_SUPPORTED;
            }
            ReadRecord(buffer + offset, header.nlmsg_len, prefix, found);
            offset += Align4(header.nlmsg_len);
        }
    }
}

bool SameListing(std::vector<AbstractListener> a, std::vector<AbstractListener> b) {
    const auto before = [](const AbstractListener& x, const AbstractListener& y) {
        return x.name < y.name;
    };
    std::sort(a.begin(), a.end(), before);
    std::sort(b.begin(), b.end(), before);
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [](const AbstractListener& x, const AbstractListener& y) {
                          return x.name == y.name && x.owner == y.owner && x.queued == y.queued &&
                                 x.takesConnects == y.takesConnects;
                      });
}

// A socket added while a listing is taken can shift another into the next
// part a second time: one record per name, the later one.
void DropRepeats(std::vector<AbstractListener>& listing) {
    for (std::size_t i = listing.size(); i-- > 0;) {
        const auto same = [&](const AbstractListener& other) {
            return other.name == listing[i].name;
        };
        if (std::any_of(listing.begin() + static_cast<std::ptrdiff_t>(i) + 1, listing.end(),
                        same)) {
            listing.erase(listing.begin() + static_cast<std::ptrdiff_t>(i));
        }
    }
}

// Adds to `seen` the records of an earlier listing that `latest` lacks.
void KeepMissing(const std::vector<AbstractListener>& earlier, std::vector<AbstractListener>& seen,
                 std::size_t latestCount) {
    for (const AbstractListener& listener : earlier) {
        const auto end = seen.begin() + static_cast<std::ptrdiff_t>(latestCount);
        if (std::none_of(seen.begin(), end, [&](const AbstractListener& other) {
                return other.name == listener.name;
            })) {
            seen.push_back(listener);
        }
    }
}

} // namespace

// A listing the kernel gives in one part is whole. One in several parts is
// resumed by position within a hash bucket, and a socket closed in between
// shifts the rest of that bucket by one, so one listener can be missed, and
// while the closer has not yet bound again, every listing misses it the same
// way. So listings are taken until two in a row agree, and what any of them
// saw is kept: the first listing's parts are cut elsewhere than the later
// ones' (the kernel sizes a part by the reads it has seen on the socket), so
// a listener missed at one cut is seen by a listing cut elsewhere. A record
// of a listener that has closed since costs its client a refused connect,
// as any listener that closes after a listing does.
DWORD ListAbstractListeners(const std::string& prefix, std::vector<AbstractListener>& found) {
    found.clear();
    const UniqueFd netlink(socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (!netlink.Valid()) {
        return ERROR_NOT_SUPPORTED;
    }
    std::vector<AbstractListener> seen;
    std::vector<AbstractListener> previous;
    int parts = 0;
    for (int listing = 0;; ++listing) {
        const DWORD code = ListOnce(netlink, prefix, found, parts);
        if (code != ERROR_SUCCESS || parts <= 1) {
            return code;
        }
        DropRepeats(found);
        const bool agreed = listing != 0 && SameListing(previous, found);
        // The newest record of each listener first, then those only an
        // earlier listing saw.
        const std::size_t latest = found.size();
        KeepMissing(seen, found, latest);
        if (agreed || listing == kMostListings - 1) {
            return code;
        }
        previous.assign(found.begin(), found.begin() + static_cast<std::ptrdiff_t>(latest));
        seen = found;
    }
}

} // namespace qrlinux
