// The route table entries of the command routes: status, process, jobs, one-time transfers and
// the events that the file managers post. Filled once while the server is built.
#include "localrest/JobRoutes.h"
#include "localrest/ProcessRoutes.h"
#include "localrest/RestRequestHandler.h"
#include "localrest/ShareRoute.h"
#include "localrest/StatusRoutes.h"
#include "localrest/TransferRoutes.h"
#include "localrest/UiEventPostRoute.h"

namespace qv::http {

// Keys are the HTTP method, a colon and the path without a leading slash. insert_or_assign
// replaces an entry that already has the key, so where two contributors use the same key, the one
// called last wins.
void contributeEventCommandRoutes(RouteTable& routes)
{
    routes.insert_or_assign("POST:event", PostEvent::createMetaHandler());
    routes.insert_or_assign("POST:share", PostShare::createMetaHandler());
    routes.insert_or_assign("POST:restore", PostRestore::createMetaHandler());
    routes.insert_or_assign("POST:backup", PostBackup::createMetaHandler());
}

// Uses the same key form and the same replacement rule as contributeEventCommandRoutes; the two
// functions share no key, so their order does not matter between them.
void contributeCommonCommandRoutes(RouteTable& routes)
{
    routes.insert_or_assign("GET:jobs", GetJobs::createMetaHandler());
    routes.insert_or_assign("GET:info", InfoGet::createMetaHandler());
    // Registered twice, with and without the {1} part, because each form is a key of its own; both
    // get a meta handler from DeleteProcess.
    routes.insert_or_assign("DELETE:process", DeleteProcess::createMetaHandler());
    routes.insert_or_assign("DELETE:process/{1}", DeleteProcess::createMetaHandler());
    routes.insert_or_assign("GET:autologin", GetAutologin::createMetaHandler());
    routes.insert_or_assign("PUT:defaultjobs", PutDefaultJobs::createMetaHandler());
    routes.insert_or_assign("PUT:pause", PutPause::createMetaHandler());
    routes.insert_or_assign("DELETE:pause", DeletePause::createMetaHandler());
    routes.insert_or_assign("POST:restorejob", PostRestoreJob::createMetaHandler());
    routes.insert_or_assign("DELETE:restorejob/{1}", DeleteRestoreJob::createMetaHandler());
}

} // namespace qv::http
