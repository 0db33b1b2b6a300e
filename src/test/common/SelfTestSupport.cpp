#include "test/common/SelfTestSupport.h"

#include <cstring>

#include <boost/test/unit_test.hpp>

#include "core/SettingsManager.h"

namespace qv::selftest {

namespace {

int processArgc = 0;
const char* const* processArgv = nullptr;

} // namespace

void keepProcessWords(int argc, const char* const* argv)
{
    processArgc = argc;
    processArgv = argv;
}

void refillSettingsFromProcessWords()
{
    static const char* const fallbackWords[] = {"quovane", nullptr};
    int count = 1;
    const char* const* words = fallbackWords;
    if (processArgv && processArgc > 0) {
        words = processArgv;
        count = 0;
        while (count < processArgc && (count == 0 || std::strcmp(words[count], "cli") != 0))
            ++count;
    }
    auto settings = svc<SettingsManager>();
    settings->clear();
    settings->fillRunArgs(count, words);
}

void notBuiltYet()
{
    const auto name = boost::unit_test::framework::current_test_case().full_name();
    println("{}: not built yet", name);
    BOOST_WARN_MESSAGE(false, "not built yet");
}

std::size_t ThreadFailures::count() const
{
    return m_count;
}

std::string ThreadFailures::texts() const
{
    std::lock_guard lock(m_mutex);
    std::string all;
    for (const auto& text : m_texts)
        all += text + "\n";
    return all;
}

void ThreadFailures::add(std::string text) noexcept
{
    ++m_count;
    try {
        std::lock_guard lock(m_mutex);
        m_texts.push_back(std::move(text));
    } catch (...) {
        // Out of memory while keeping the text: the failure still counts.
    }
}

} // namespace qv::selftest
