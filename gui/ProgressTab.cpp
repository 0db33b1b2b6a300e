#include "ProgressTab.h"

#include <QQmlEngine>

ProgressTab* ProgressTab::instance()
{
    static ProgressTab* tab = new ProgressTab;
    return tab;
}

QObject* ProgressTab::qmlInstance(QQmlEngine*, QJSEngine*)
{
    // The Controller keeps this object for the whole run, across engines: none may delete it.
    QQmlEngine::setObjectOwnership(instance(), QQmlEngine::CppOwnership);
    return instance();
}

void ProgressTab::setText(const QString& value)
{
    text = value;
    Q_EMIT dataChanged();
}

#include "moc_ProgressTab.cpp"
