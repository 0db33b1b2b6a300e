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

} // namespace qv::selftest
