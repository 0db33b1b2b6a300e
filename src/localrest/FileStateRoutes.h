// The file-state routes: GET /rest/files (the recent file history), POST /rest/files (the states of
// local paths, polled by the file-manager extensions every few seconds) and POST /rest/menuitems
// (the context-menu commands for a selection). Per-request handlers on listener threads; they
// block on the database.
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

class PostMenuitems : public BaseHandler {
public:
    static MetaHandler createMetaHandler();
    void onHandle() override;
};

} // namespace qv::http
