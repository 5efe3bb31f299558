// Deleted objects poisoned and kept, never freed, for the tests of who
// deletes what and when: a write after the delete shows as a changed byte,
// a second delete as a second entry, and code that calls through a deleted
// object reads a poisoned table and faults. A class opts in with
// DV_TEST_QUARANTINED_ALLOCATION and a test sets g_quarantine for its run.
#pragma once
#include <windows.h>
#include <string.h>
#include <mutex>
#include <utility>
#include <vector>

namespace testing_support {

class Quarantine {
public:
    Quarantine() : m_deleted(CreateSemaphoreW(nullptr, 0, 1 << 30, nullptr)) {}
    ~Quarantine() {
        for (auto& block : m_blocks) ::operator delete(block.first);
        CloseHandle(m_deleted);
    }
    Quarantine(const Quarantine&) = delete;
    Quarantine& operator=(const Quarantine&) = delete;

    void Add(void* p, size_t size) {
        memset(p, 0xDD, size);
        {
            std::lock_guard<std::mutex> guard(m_lock);
            m_blocks.emplace_back(static_cast<unsigned char*>(p), size);
        }
        ReleaseSemaphore(m_deleted, 1, nullptr);
    }
    size_t Count() {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_blocks.size();
    }
    // Deleted blocks still holding nothing but the poison.
    size_t Untouched() {
        std::lock_guard<std::mutex> guard(m_lock);
        size_t clean = 0;
        for (auto& block : m_blocks) {
            bool intact = true;
            for (size_t i = 0; i < block.second; ++i) intact = intact && block.first[i] == 0xDD;
            clean += intact;
        }
        return clean;
    }
    // Signalled once per delete: a wait takes one.
    HANDLE Deleted() const { return m_deleted; }

private:
    std::mutex m_lock;
    std::vector<std::pair<unsigned char*, size_t>> m_blocks;
    HANDLE m_deleted;
};

inline Quarantine* g_quarantine;

} // namespace testing_support

#define DV_TEST_QUARANTINED_ALLOCATION                                                    \
    static void* operator new(size_t size) { return ::operator new(size); }               \
    static void operator delete(void* p, size_t size) { testing_support::g_quarantine->Add(p, size); }
