// Handles: the table of what each handle of this process refers to, which
// with the thread's last error (Errors.h) and its cancellable call
// (Cancel.h) is all the state the layer keeps.
#ifndef QUILLRUN_LINUX_HANDLES_H
#define QUILLRUN_LINUX_HANDLES_H

#include <win32_api.h>

#include <memory>

namespace qrlinux {

// What a handle of this layer refers to. A call holds a reference for as long
// as it runs, so closing a handle never frees what another thread still uses;
// Close only tells the object that its handle is gone.
class HandleObject {
public:
    enum class Kind { ServerEnd, ClientEnd, Token, Thread };

    explicit HandleObject(Kind kind) : m_kind(kind) {}
    HandleObject(const HandleObject&) = delete;
    HandleObject& operator=(const HandleObject&) = delete;
    virtual ~HandleObject() = default;

    Kind GetKind() const { return m_kind; }
    bool IsPipeEnd() const { return m_kind == Kind::ServerEnd || m_kind == Kind::ClientEnd; }
    virtual void Close() {}

private:
    Kind m_kind;
};

// Adds the object to the table; null when the table is full.
HANDLE InsertHandle(std::shared_ptr<HandleObject> object);

// The object of a live handle; null for null, pseudo, stale or foreign values.
std::shared_ptr<HandleObject> FindHandle(HANDLE handle);

// The object of a live handle of one of the pipe kinds; null otherwise.
template <class T> std::shared_ptr<T> FindHandleAs(HANDLE handle, HandleObject::Kind kind) {
    std::shared_ptr<HandleObject> object = FindHandle(handle);
    if (!object || object->GetKind() != kind) {
        return nullptr;
    }
    return std::static_pointer_cast<T>(object);
}

// Removes the handle from the table and hands its object back; null when the
// value is not a live handle.
std::shared_ptr<HandleObject> RemoveHandle(HANDLE handle);

} // namespace qrlinux

#endif
