#pragma once

#include "signport.h"

#include <QList>
#include <QMetaObject>

// A sign line in memory: every message written is recorded, and a system-data
// request ("{US}") is answered with `reply` when one is set, from the event
// loop as a real line would. For in-process tests of the gateway's queue.
class RecordingLine : public SignPort {
public:
    void write(const QByteArray& message) override
    {
        messages.append(message);
        if (!reply.isEmpty() && message.contains("{US}{E}"))
            QMetaObject::invokeMethod(
                this, [this] { emit received(reply); }, Qt::QueuedConnection);
    }
    QString portName() const override { return "COM1"; }
    QString devicePath() const override { return "/dev/null"; }

    QList<QByteArray> messages;
    QByteArray reply;
};
