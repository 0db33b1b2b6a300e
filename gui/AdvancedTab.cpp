/*
 * Holds the four switches of the Advanced tab in memory and announces changes to them; nothing
 * here writes them back to the settings. QML and C++ share the one object from instance(): QML
 * writes set the fields directly through the MEMBER properties, while C++ callers go through the
 * setters. A click leaves as a signal, for the Controller to act on.
 */
#include "AdvancedTab.h"

#include <QDebug>
#include <QQmlEngine>

#include "Settings.h"

AdvancedTab* AdvancedTab::instance()
{
    static AdvancedTab* tab = new AdvancedTab;
    return tab;
}

QObject* AdvancedTab::qmlInstance(QQmlEngine*, QJSEngine*)
{
    // The Controller keeps this object for the whole run, across engines: none may delete it.
    QQmlEngine::setObjectOwnership(instance(), QQmlEngine::CppOwnership);
    return instance();
}

AdvancedTab::AdvancedTab()
    : shellExtensionEnabled(Settings::isOnUnlessFalse("qvShellExtension")),
      finderExtensionEnabled(Settings::isOnUnlessFalse("qvFinderExtension")),
      autoStartEnabled(Settings::isOnOnlyIfTrue("qvAutoStart")),
      verboseLoggingEnabled(Settings::isLoggingVerbose())
{
    qDebug() << "AdvancedTab::AdvancedTab()";
}

void AdvancedTab::setShellExtensionEnabled(bool value)
{
    shellExtensionEnabled = value;
    // Both extension properties share this notifier, so QML reads both again.
    Q_EMIT extensionEnabledChanged();
}

void AdvancedTab::setFinderExtensionEnabled(bool value)
{
    finderExtensionEnabled = value;
    Q_EMIT extensionEnabledChanged();
}

void AdvancedTab::setAutoStartEnabled(bool value)
{
    autoStartEnabled = value;
    Q_EMIT autoStartEnabledChanged();
}

void AdvancedTab::setVerboseLoggingEnabled(bool value)
{
    verboseLoggingEnabled = value;
    Q_EMIT verboseLoggingEnabledChanged();
}

// Changes no field: the given value goes out as toggleShellExtension even when it equals the
// stored one.
void AdvancedTab::debugProperty(bool enabled)
{
    qDebug() << "shell/finderExtension"
             << "checked:" << enabled << "property: " << finderExtensionEnabled;
    Q_EMIT toggleShellExtension(enabled);
}

#include "moc_AdvancedTab.cpp"
