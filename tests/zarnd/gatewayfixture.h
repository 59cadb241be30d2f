#pragma once

// The gateway in the test's own process: the sign session over a line that
// records what is written, the pause cut to nothing, and a wall clock that only
// moves when the test moves it.

#include "gateway.h"
#include "signport.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

// Records every message written; a system-data request ("{US}") is answered
// with `reply` when one is set, from the event loop as a real line would.
class RecordingLine : public SignPort {
public:
    void write(const QByteArray& message) override
    {
        messages.append(message);
        if (!reply.isEmpty() && message.contains("{US}{E}"))
            QMetaObject::invokeMethod(
                this, [this] { emit received(reply); }, Qt::QueuedConnection);
    }
    qint32 bitsPerSecond() const override { return 9600; }
    QString portName() const override { return "COM1"; }
    QString devicePath() const override { return "/dev/null"; }
    QList<QByteArray> messages;
    QByteArray reply;
};

inline std::bitset<100> allSignIds()
{
    std::bitset<100> ids;
    ids.set();
    return ids;
}

inline LineTexts defaultFormats()
{
    LineTexts formats;
    formats.fill("8888.88");
    return formats;
}

struct GatewayFixture {
    GatewayFixture()
        : gateway(
            CommandParser("s1", allSignIds()), session, defaultFormats(),
            [this](const QString& topic, const QByteArray& payload, bool retained) {
                published.append({topic, payload, retained});
            },
            [this](const QString& line) { log.append(line); })
    {
        session.setSendPause(0);
        gateway.setClock([this] { return now; });
    }

    void command(int signId, const QByteArray& payload)
    {
        gateway.take(QStringLiteral("balo/s1/sign/%1/cmd").arg(signId), payload);
    }
    bool waitIdle()
    {
        return QTest::qWaitFor([this] { return gateway.idle(); }, 10000);
    }

    QList<QJsonObject> results(int signId) const
    {
        QList<QJsonObject> objects;
        for (const Published& p : published)
            if (p.topic == QStringLiteral("balo/s1/sign/%1/result").arg(signId))
                objects.append(QJsonDocument::fromJson(p.payload).object());
        return objects;
    }
    // The last retained list published for a sign.
    QByteArray lastSchedule(int signId) const
    {
        for (auto it = published.crbegin(); it != published.crend(); ++it)
            if (it->topic == QStringLiteral("balo/s1/sign/%1/schedule").arg(signId) && it->retained)
                return it->payload;
        return {};
    }
    QString in(int seconds) const { return now.addSecs(seconds).toString(Qt::ISODate); }
    // The dims written, as their levels, in order.
    QList<int> dimLevels() const
    {
        QList<int> levels;
        for (const QByteArray& message : line.messages)
            levels.append(message.mid(message.indexOf("DM=M,") + 5, 1).toInt());
        return levels;
    }
    static QByteArray dim(int level, const QString& requestId, const QString& extra = {})
    {
        return QStringLiteral("{\"op\":\"dim\",\"level\":%1,\"request_id\":\"%2\"%3}")
            .arg(level)
            .arg(requestId, extra)
            .toUtf8();
    }

    struct Published {
        QString topic;
        QByteArray payload;
        bool retained;
    };
    QDateTime now = QDateTime::fromString("2026-12-16T05:00:00+01:00", Qt::ISODate);
    RecordingLine line;
    SignSession session{line, "zarnd"};
    QList<Published> published;
    QStringList log;
    Gateway gateway;
};
