/*
 * Keeps the texts and figures the preferences page binds to. Each setter writes its member
 * directly and then emits dataChanged() itself, because a MEMBER property notifies on its own only
 * for writes through the property system. All properties share that signal, so one call makes
 * every binding read again.
 */
#include "GeneralTab.h"

#include <QQmlEngine>

GeneralTab* GeneralTab::instance()
{
    static GeneralTab* tab = new GeneralTab;
    return tab;
}

QObject* GeneralTab::qmlInstance(QQmlEngine*, QJSEngine*)
{
    // The Controller keeps this object for the whole run, across engines: none may delete it.
    QQmlEngine::setObjectOwnership(instance(), QQmlEngine::CppOwnership);
    return instance();
}

void GeneralTab::setUsername(const QString& value)
{
    username = value;
    Q_EMIT dataChanged();
}

void GeneralTab::setUsage(quint64 used, quint64 capacity)
{
    constexpr double bytesPerGb = 1073741824.0;
    // Tested first, as the other branches divide by it.
    if (capacity == 0) {
        usageString = tr("Getting usage...");
        usagePercentage = 0;
        usageAvailable = false;
    } else if (used > capacity) {
        // Converted to double before multiplying, which could overflow in 64 bits. 150 used of 100
        // gives 50.00% over.
        const double over = static_cast<double>(used) * 100 / static_cast<double>(capacity) - 100;
        usageString = tr("%1% over capacity").arg(QString::number(over, 'f', 2));
        usagePercentage = 1.0;
        usageAvailable = true;
    } else {
        const double percent = static_cast<double>(used) * 100 / static_cast<double>(capacity);
        // Rounds down: 10737418240 bytes give 10. With half of that used, the text says 50.00%
        // while usagePercentage is 0.5.
        const auto gigabytes = static_cast<quint64>(static_cast<double>(capacity) / bytesPerGb);
        usageString = tr("%1% of %2 Gb used").arg(QString::number(percent, 'f', 2), QString::number(gigabytes));
        usagePercentage = static_cast<double>(used) / static_cast<double>(capacity);
        usageAvailable = true;
    }
    Q_EMIT dataChanged();
}

void GeneralTab::setSubscription(const QString& name)
{
    subscriptionString = name.isEmpty() ? tr("Getting subscription type...") : name + QLatin1String(" Account");
    Q_EMIT dataChanged();
}

void GeneralTab::setUpdateAvailable(bool value)
{
    updateAvailable = value;
    // Set for false too, which tells "no update" from "not checked yet".
    updateStatusKnown = true;
    Q_EMIT dataChanged();
}

void GeneralTab::setUpdateUrl(const QString& value)
{
    updateUrl = value;
    Q_EMIT dataChanged();
}

void GeneralTab::setNewerVersion(const QString& value)
{
    newerVersion = value;
    Q_EMIT dataChanged();
}

#include "moc_GeneralTab.cpp"
