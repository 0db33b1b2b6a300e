// The suite's registration of the QML back ends, made as the Controller makes it: one singleton
// type per back end under "QuovaneQml.<Name>" 1.0, named like its class, handed out by the class's
// qmlInstance. Safe to call more than once.
#pragma once

#include <QList>
#include <QObject>
#include <QString>

namespace qvtest {

void registerBackends();

// Stands in for the Controller as the pages reach it (QuovaneQml.Controller, registered by
// registerBackends): it asks for a share's password and records the answers. Like the
// Controller, it asks again at once, inside the answer, while more shares wait.
class PageController : public QObject {
    Q_OBJECT

public:
    static PageController* instance();

    struct Answer {
        bool accepted;
        QString password;
    };
    QList<Answer> answers;
    int sharesWaiting = 0;

public Q_SLOTS:
    void answerSharePassword(bool accepted, QString password);

Q_SIGNALS:
    void sharePasswordRequested();
};

} // namespace qvtest
