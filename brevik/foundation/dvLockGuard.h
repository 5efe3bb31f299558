// The library's own lock guard. Inside the library a lock is always taken
// for as long as it takes and held to the end of the scope; the exported
// guards (dvSync.h) also bind without locking and take a time-out, which
// every internal call site then had to spell out. This one has a single
// shape, so a site cannot forget to lock, and it is inline, so it costs no
// more than the Lock and Unlock calls themselves.
#pragma once
#include "dvSync.h"

namespace dvLib {

class CLockGuard {
public:
    explicit CLockGuard(CSyncObject& lock) : m_pLock(&lock), m_bHeld(lock.Lock(INFINITE, FALSE)) {}
    // A lock a virtual accessor hands out; one that hands out none guards
    // nothing, as the exported guard does.
    explicit CLockGuard(CSyncObject* lock) : m_pLock(lock), m_bHeld(lock && lock->Lock(INFINITE, FALSE)) {}
    ~CLockGuard() {
        if (m_bHeld)
            m_pLock->Unlock();
    }
    CLockGuard(const CLockGuard&) = delete;
    CLockGuard& operator=(const CLockGuard&) = delete;

private:
    CSyncObject* m_pLock;
    BOOL m_bHeld;
};

} // namespace dvLib
