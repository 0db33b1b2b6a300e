// ProgressTab: the back end of the progress page (QML singleton QuovaneQml.ProgressTab): one text,
// the backups' progress in words, which the Controller fills. A write from QML emits only on a
// change; setText emits every time. One instance, made on first use, owned by the QML engine once
// the engine has asked for it. GUI thread only.
#pragma once

#include <QObject>
#include <QString>

class QQmlEngine;
class QJSEngine;

class ProgressTab : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString text MEMBER text NOTIFY dataChanged)

public:
    static ProgressTab* instance();
    static QObject* qmlInstance(QQmlEngine* engine, QJSEngine* scriptEngine);

    void setText(const QString& value);
    QString getText() const { return text; }

Q_SIGNALS:
    void dataChanged();

private:
    ProgressTab() = default;

    QString text;
};
