#include <boost/test/unit_test.hpp>

#include "core/DAOService.h"

namespace {
// The SQLite error log can only be installed before the library's first use in the process.
struct InstallErrorLog {
    InstallErrorLog() { qv::db::DAOService::installErrorLog(); }
};
} // namespace

BOOST_TEST_GLOBAL_FIXTURE(InstallErrorLog);
