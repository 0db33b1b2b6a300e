// A device whose reconciliation pass the test runs by hand, and events it never gets.
#pragma once

#include <boost/test/unit_test.hpp>

#include "core/AccountInfo.h"
#include "core/QvRestClientAccount.h"
#include "core/SyncDAO.h"
#include "daemon/SyncReconcile.h"
#include "integration_sync/SyncSupport.h"

namespace qv::test {

// The events another device's changes made never reach this device: its feed position passes them.
inline void missEvents()
{
    const auto latest = rest::getDevicesEventsSyncLatest();
    BOOST_REQUIRE(latest);
    auto& store = *svc<sync::DAO>();
    store.insertEvent(*latest);
    store.deleteEvent(*latest);
}

struct Reconciling : SyncDevice {
    sync::Reconciler reconciler;
    // The sync job what changed here goes up through; none: nothing goes up.
    BackupSet::Ptr syncJob;

    // One pass alone.
    bool pass()
    {
        auto root = svc<AccountInfo>()->getSyncRoot();
        BOOST_REQUIRE(root);
        root->setLocalPath(folder());
        return reconciler.run(*root, job(), syncJob);
    }
    // One pass, then what it left waiting comes down as at the next poll.
    bool reconcile()
    {
        const bool waiting = pass();
        restorer().run();
        return waiting;
    }
};

} // namespace qv::test
