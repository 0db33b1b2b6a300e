#include "BackendRegistry.h"

#include <QtQml>

#include "AdvancedTab.h"
#include "GeneralTab.h"
#include "MainItem.h"
#include "ProgressTab.h"
#include "ServiceTab.h"
#include "SystemTray.h"
#include "WebHandler.h"
#include "Wizard.h"

namespace qvtest {

namespace {

template <typename Backend>
void registerOne(const char* name)
{
    const QByteArray uri = QByteArray("QuovaneQml.") + name;
    qmlRegisterSingletonType<Backend>(uri.constData(), 1, 0, name, &Backend::qmlInstance);
}

} // namespace

PageController* PageController::instance()
{
    static PageController controller;
    return &controller;
}

void PageController::answerSharePassword(bool accepted, QString password)
{
    answers.append({accepted, password});
    // The count drops before the signal, so a handler that answers at once re-enters with the
    // lower count. With 2 waiting, three answers bring two further requests.
    if (sharesWaiting > 0) {
        --sharesWaiting;
        Q_EMIT sharePasswordRequested();
    }
}

void registerBackends()
{
    static const bool registered = [] {
        qmlRegisterSingletonType<PageController>("QuovaneQml.Controller", 1, 0, "Controller",
                                                 [](QQmlEngine*, QJSEngine*) -> QObject* {
                                                     // An engine that owned this static object would try
                                                     // to delete it.
                                                     QQmlEngine::setObjectOwnership(PageController::instance(),
                                                                                    QQmlEngine::CppOwnership);
                                                     return PageController::instance();
                                                 });
        registerOne<ProgressTab>("ProgressTab");
        registerOne<GeneralTab>("GeneralTab");
        registerOne<AdvancedTab>("AdvancedTab");
        registerOne<ServiceTab>("ServiceTab");
        registerOne<SystemTray>("SystemTray");
        registerOne<WebHandler>("WebHandler");
        registerOne<Wizard>("Wizard");
        registerOne<MainItem>("MainItem");
        return true;
    }();
    Q_UNUSED(registered);
}

} // namespace qvtest
