#pragma once

#include "ns/FileManager.h"
#include "ns/Thread.h"

#include <atomic>
#include <memory>
#include <string>

namespace test {

// While it lives, counts how often the bounded file reader opened `path`, and how often on the
// main thread. The counts are shared with the observer, which a thread of the application may
// still be calling as this goes.
class ReadsOfFile {
public:
    explicit ReadsOfFile(std::string path)
        : m_counts(std::make_shared<Counts>())
    {
        m_counts->path = std::move(path);
        ns::FileManager::setBoundedReadObserverForTesting([counts = m_counts](const std::string& read) {
            if (read != counts->path)
                return;
            ++counts->reads;
            if (ns::Thread::isMainThread())
                ++counts->mainThreadReads;
        });
    }
    ~ReadsOfFile() { ns::FileManager::setBoundedReadObserverForTesting({}); }
    ReadsOfFile(const ReadsOfFile&) = delete;
    ReadsOfFile& operator=(const ReadsOfFile&) = delete;

    int reads() const { return m_counts->reads.load(); }
    int mainThreadReads() const { return m_counts->mainThreadReads.load(); }

private:
    struct Counts {
        std::string path;
        std::atomic<int> reads { 0 };
        std::atomic<int> mainThreadReads { 0 };
    };
    std::shared_ptr<Counts> m_counts;
};

} // namespace test
