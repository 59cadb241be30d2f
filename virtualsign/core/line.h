#pragma once

#include <QObject>
#include <QString>

// The sign's end of the serial line: a pseudo-terminal or a real device.
class Line : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    virtual void write(const QByteArray& bytes) = 0;
    virtual QString description() const = 0;

signals:
    void received(const QByteArray& bytes);
    void problem(const QString& text);
};
