#include "Handles.h"

#include "Errors.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

namespace qrlinux {

namespace {

// A handle value is slot index and generation packed into one word, with the
// two low bits clear as Windows keeps them. The generation makes a closed
// handle stale instead of naming whatever takes its slot next.
constexpr std::uintptr_t kIndexBits = 20;
constexpr std::uintptr_t kMaxSlots = std::uintptr_t{1} << kIndexBits;
constexpr std::uintptr_t kGenerationMask =
    (~std::uintptr_t{0} >> (kIndexBits + 2 + 1)); // the top bit stays clear: never -1

struct Slot {
    std::shared_ptr<HandleObject> object;
    std::uintptr_t generation = 1;
};

// What a thread last looked up, for the next look-up of the same handle,
// the fast path of every call: valid while the table has removed no handle
// since, so that the object is the one the table still holds. It keeps no
// object alive (a weak reference), so a closed handle's object is
// destroyed as soon as its calls end; its memory, which it may share with
// the reference's count, goes when the thread's next look-up finds the
// table changed, when the thread removes a handle itself, or when it ends.
struct RecentLookup {
    HANDLE handle = nullptr;
    std::uint64_t removals = 0;
    std::weak_ptr<HandleObject> object;
};
constexpr std::size_t kRecentLookups = 2; // a thread reading one handle, writing another

struct RecentLookups {
    RecentLookup entries[kRecentLookups];
    std::size_t next = 0;

    void Forget() {
        for (RecentLookup& lookup : entries) {
            lookup = RecentLookup{};
        }
    }
};

RecentLookups& OwnRecentLookups() {
    thread_local RecentLookups recent;
    return recent;
}

class HandleTable {
public:
    HANDLE Insert(std::shared_ptr<HandleObject> object) {
        const std::lock_guard<std::mutex> lock(m_mutex);
        std::size_t index;
        if (!m_free.empty()) {
            index = m_free.back();
            m_free.pop_back();
        } else {
            if (m_slots.size() + 1 >= kMaxSlots) {
                return nullptr;
            }
            m_slots.emplace_back();
            index = m_slots.size() - 1;
        }
        Slot& slot = m_slots[index];
        slot.object = std::move(object);
        return Encode(index, slot.generation);
    }

    std::shared_ptr<HandleObject> Find(HANDLE handle) {
        RecentLookups& recent = OwnRecentLookups();
        const std::uint64_t removals = m_removals.load(std::memory_order_acquire);
        for (RecentLookup& lookup : recent.entries) {
            if (lookup.removals != removals) {
                lookup = RecentLookup{}; // stale: its object's memory may go
            } else if (lookup.handle == handle && handle != nullptr) {
                if (std::shared_ptr<HandleObject> object = lookup.object.lock()) {
                    return object;
                }
            }
        }
        const std::lock_guard<std::mutex> lock(m_mutex);
        Slot* slot = Live(handle);
        if (slot == nullptr) {
            return nullptr;
        }
        RecentLookup& lookup = recent.entries[recent.next];
        recent.next = (recent.next + 1) % kRecentLookups;
        lookup.handle = handle;
        lookup.removals = m_removals.load(std::memory_order_relaxed);
        lookup.object = slot->object;
        return slot->object;
    }

    std::shared_ptr<HandleObject> Remove(HANDLE handle) {
        OwnRecentLookups().Forget();
        const std::lock_guard<std::mutex> lock(m_mutex);
        Slot* found = Live(handle);
        if (found == nullptr) {
            return nullptr;
        }
        // Before the slot changes: no thread's recent look-up stands for it
        // any more.
        m_removals.fetch_add(1, std::memory_order_acq_rel);
        Slot& slot = *found;
        std::shared_ptr<HandleObject> object = std::move(slot.object);
        slot.object.reset();
        slot.generation = (slot.generation + 1) & kGenerationMask;
        if (slot.generation == 0) {
            slot.generation = 1;
        }
        m_free.push_back(static_cast<std::size_t>(found - m_slots.data()));
        return object;
    }

private:
    // The slot a handle names while its object lives; the caller holds the
    // lock. A stale handle's generation no longer matches its slot.
    Slot* Live(HANDLE handle) {
        std::size_t index = 0;
        std::uintptr_t generation = 0;
        if (!Decode(handle, index, generation) || index >= m_slots.size()) {
            return nullptr;
        }
        Slot& slot = m_slots[index];
        return slot.generation == generation && slot.object ? &slot : nullptr;
    }

    static HANDLE Encode(std::size_t index, std::uintptr_t generation) {
        const std::uintptr_t value = (generation << (kIndexBits + 2)) | (index << 2);
        return reinterpret_cast<HANDLE>(value);
    }

    static bool Decode(HANDLE handle, std::size_t& index, std::uintptr_t& generation) {
        const std::uintptr_t value = reinterpret_cast<std::uintptr_t>(handle);
        if ((value & 3) != 0) {
            return false;
        }
        index = (value >> 2) & (kMaxSlots - 1);
        generation = value >> (kIndexBits + 2);
        return generation != 0 && generation <= kGenerationMask;
    }

    std::mutex m_mutex;
    std::atomic<std::uint64_t> m_removals{0}; // every Remove, for the threads' recent look-ups
    std::vector<Slot> m_slots;
    std::vector<std::size_t> m_free;
};

// Built on first use and never destroyed, so that a handle closed from a
// static destructor of the host still finds the table.
HandleTable& Table() {
    static HandleTable* table = new HandleTable;
    return *table;
}

} // namespace

HANDLE InsertHandle(std::shared_ptr<HandleObject> object) {
    return Table().Insert(std::move(object));
}

std::shared_ptr<HandleObject> FindHandle(HANDLE handle) {
    return Table().Find(handle);
}

std::shared_ptr<HandleObject> RemoveHandle(HANDLE handle) {
    return Table().Remove(handle);
}

} // namespace qrlinux

QR_PLATFORM_API BOOL WINAPI CloseHandle(HANDLE handle) {
    if (handle == INVALID_HANDLE_VALUE) {
        return TRUE; // the current-process pseudo handle: closing it does nothing
    }
    const std::shared_ptr<qrlinux::HandleObject> object = qrlinux::RemoveHandle(handle);
    if (!object) {
        return qrlinux::Fail(ERROR_INVALID_HANDLE);
    }
    object->Close();
    return TRUE;
}
