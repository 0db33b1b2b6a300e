// Collects what escapes the bodies of a self-test case's worker threads, so that one throwing
// thread fails its case after the join instead of ending the whole run. Filled from any thread;
// read by the case's thread after it joined the workers.
#pragma once

#include <atomic>
#include <cstddef>
#include <exception>
#include <mutex>
#include <string>
#include <vector>

namespace qv::selftest {

class ThreadFailures {
public:
    // Runs body, counting and keeping the text of anything it throws; never throws itself.
    template <typename Body> void run(Body&& body) noexcept
    {
        try {
            body();
        } catch (const std::exception& e) {
            add(e.what());
        } catch (...) {
            add("unknown exception");
        }
    }

    std::size_t count() const { return m_count; }

    // Every kept text, one per line.
    std::string texts() const
    {
        std::lock_guard lock(m_mutex);
        std::string all;
        for (const auto& text : m_texts)
            all += text + "\n";
        return all;
    }

private:
    void add(const char* text) noexcept
    {
        ++m_count;
        try {
            std::lock_guard lock(m_mutex);
            m_texts.emplace_back(text);
        } catch (...) {
            // Out of memory while keeping the text: the failure still counts.
        }
    }

    std::atomic<std::size_t> m_count{0};
    mutable std::mutex m_mutex;
    std::vector<std::string> m_texts;
};

} // namespace qv::selftest

// Checks after the join that no worker thread threw, naming what they threw.
#define QV_CHECK_NO_THREAD_FAILURES(failures)                                                                   \
    BOOST_CHECK_MESSAGE((failures).count() == 0, (failures).count() << " worker thread(s) threw:\n"             \
                                                                      << (failures).texts())
