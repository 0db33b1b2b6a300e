// The settings service answers only after its run arguments are in; the runtime reads it.
#include <boost/test/unit_test.hpp>

#include "core/SettingsManager.h"

namespace {

struct SettingsReady {
    SettingsReady()
    {
        const char* argv[] = {"test_runtime"};
        qv::svc<qv::SettingsManager>()->fillRunArgs(1, argv);
    }
};

} // namespace

BOOST_TEST_GLOBAL_FIXTURE(SettingsReady);
