// The build's source revision, the one file that sees it (it changes with every commit, so that
// only this file is compiled again).
#include "Controller.h"

#ifndef QV_GUI_GIT_COMMIT
#define QV_GUI_GIT_COMMIT "unknown"
#endif

QString Controller::sourceRevision()
{
    return QStringLiteral(QV_GUI_GIT_COMMIT);
}
