// The file-state routes: GET /rest/files (the recent file history), POST /rest/files (the states of
// local paths, which the file-manager extensions ask about), GET /rest/filechanges?since=<place>
// (the paths whose states may have changed since a place, which the extensions read every few
// seconds to know what to ask about) and POST /rest/menuitems (the context-menu commands for a
// selection). Per-request handlers on listener threads; all but the changes block on the database.
#pragma once

#include "localrest/BaseHandler.h"
#include "localrest/MetaHandler.h"

namespace qv::http {

class GetFiles : public BaseHandler {
public:
    static MetaHandler createMetaHandler();
    void onHandle() override;
};

class PostFiles : public BaseHandler {
public:
    static MetaHandler createMetaHandler();
    void onHandle() override;
};

class GetFileChanges : public BaseHandler {
public:
    static MetaHandler createMetaHandler();
    void onHandle() override;
};

class PostMenuitems : public BaseHandler {
public:
    static MetaHandler createMetaHandler();
    void onHandle() override;
};

} // namespace qv::http
