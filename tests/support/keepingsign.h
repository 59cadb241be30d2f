#pragma once

#include "signparser.h"
#include "signport.h"

#include <QMetaObject>

#include <array>

// A line to one sign that keeps what it is sent, as a real sign does: values
// and formats of its own Sign ID change with each message, and "{US}" is
// answered with what it keeps now (from the event loop, as a line would).
// Silent, it answers nothing. Like a sign that lost power, it can be set back
// to its factory formats and blank values.
class KeepingSign : public SignPort {
public:
    explicit KeepingSign(int signId = 5) : m_signId(signId) { factoryReset(); }

    void write(const QByteArray& message) override
    {
        messages.append(message);
        for (const ParseResult& result : m_parser.feed(message)) {
            const auto* parsed = std::get_if<SignMessage>(&result);
            if (!parsed || parsed->signId != m_signId)
                continue;
            for (const SignMessageCommand& command : parsed->commands)
                take(command);
        }
    }
    qint32 bitsPerSecond() const override { return 9600; }
    QString portName() const override { return "COM1"; }
    QString devicePath() const override { return "/dev/null"; }

    // What the sign shows now, set behind the gateway's back (another program).
    void set(int line, const QByteArray& value, const QByteArray& format = {})
    {
        values[size_t(line - 1)] = value.leftJustified(8, ' ', true);
        if (!format.isEmpty())
            formats[size_t(line - 1)] = format.leftJustified(8, ' ', true);
    }
    void factoryReset()
    {
        values.fill(QByteArray(8, ' '));
        formats.fill("8888.88 ");
    }
    QByteArray reply() const
    {
        QByteArray bytes = "#";
        for (size_t n = 0; n < values.size(); ++n)
            bytes += values[n] + formats[n];
        return bytes;
    }

    bool silent = false;
    QList<QByteArray> messages;
    std::array<QByteArray, 6> values;
    std::array<QByteArray, 6> formats;

private:
    void take(const SignMessageCommand& command)
    {
        switch (command.kind) {
        case SignMessageCommand::Kind::Value:
            values[size_t(command.line - 1)] = command.text.leftJustified(8, ' ', true);
            break;
        case SignMessageCommand::Kind::Format:
            formats[size_t(command.line - 1)] = command.text.leftJustified(8, ' ', true);
            break;
        case SignMessageCommand::Kind::SystemData:
            if (!silent)
                QMetaObject::invokeMethod(
                    this, [this, answer = reply()] { emit received(answer); }, Qt::QueuedConnection);
            break;
        default:
            break;
        }
    }

    int m_signId;
    SignParser m_parser;
};
