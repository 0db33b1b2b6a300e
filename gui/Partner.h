// Partner: the branding of this build (names, web addresses, folder names), read once at start-up
// from the partner resource file compiled into the application, two keys of the desktop settings
// file and an optional partner OAuth file beside the program. Main thread only: loaded before any
// other thread or window exists, read-only afterwards except for the service-control command,
// which sets the two names from its arguments.
#pragma once

#include <QFont>
#include <QString>
#include <QUrl>

class Partner {
public:
    static QString partnerId;
    static QString applicationName;
    static QString applicationDisplayName;
    static QString manufacturerName;
    static QString baseUrl;
    static QString companyPretext;
    static QString registerUrl;
    static QString supportUrl;
    static QString forgotPasswordUrl;
    static QString registerOption;
    static QString rootFolderName;
    static QString syncFolderName;
    static QString defaultJobName;
    static QString ozuBackend;
    static QString ozuBaseUrl;
    static QString ozuLogoutUrl;
    static QString ozuLogoutCallback;
    static QString ozuClientId;
    static QString ldLibraryPath;
    static QFont buttonFont;
    static QFont headerFont;
    static QFont statusFont;
    static QFont labelFont;

    // The service's web site and the domain that the test environments are named under.
    static const QString defaultWebDomain;

    // Fills every member. The paths default to the compiled-in resource file and "backend.ini"
    // beside the program; tests pass files of their own.
    static void loadApplicationSettings(const QString& resourceFile = QString(),
                                        const QString& oauthFile = QString());
    static QUrl environmentalizeBaseUrl(QUrl url, const QString& environment, const QString& pretext);

    // A branding value that ends up in a file or folder name: no separator, no "..", no NUL.
    static bool isSafeName(const QString& name);
};
