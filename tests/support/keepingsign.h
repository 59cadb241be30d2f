#pragma once

#include "signparser.h"
#include "signport.h"

#include <QMetaObject>

#include <array>
#include <map>

// Signs that keep what they are sent, as real signs do: the values and formats
// of each Sign ID change with each message to it, and "{US}" is answered with
// what that sign keeps now. take() returns the answers to hand back.
class KeptSigns {
public:
    struct Sign {
        std::array<QByteArray, 6> values;
        std::array<QByteArray, 6> formats;
        Sign() { factoryReset(); }
        // As after a power cut: blank lines under the factory formats.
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
    };

    // Only the IDs given answer; none given: every ID does.
    explicit KeptSigns(QList<int> ids = {}) : m_ids(std::move(ids)) { }

    QList<QByteArray> take(QByteArrayView bytes)
    {
        QList<QByteArray> answers;
        for (const ParseResult& result : m_parser.feed(bytes)) {
            const auto* message = std::get_if<SignMessage>(&result);
            if (!message || (!m_ids.isEmpty() && !m_ids.contains(message->signId)))
                continue;
            Sign& kept = signs[message->signId];
            for (const SignMessageCommand& command : message->commands) {
                if (command.kind == SignMessageCommand::Kind::Value)
                    kept.values[size_t(command.line - 1)] = command.text.leftJustified(8, ' ', true);
                else if (command.kind == SignMessageCommand::Kind::Format)
                    kept.formats[size_t(command.line - 1)] = command.text.leftJustified(8, ' ', true);
                else if (command.kind == SignMessageCommand::Kind::SystemData)
                    answers << kept.reply();
            }
        }
        return answers;
    }

    std::map<int, Sign> signs;

private:
    QList<int> m_ids;
    SignParser m_parser;
};

// A line to one such sign (or to several), in process: what the gateway writes
// goes to it, its answer comes back from the event loop, as a line's would.
// Silent, it answers nothing. set(), values() and formats() are the first sign's.
class KeepingSign : public SignPort {
public:
    explicit KeepingSign(int signId = 5) : KeepingSign(QList<int>{signId}) { }
    explicit KeepingSign(const QList<int>& signIds) : m_kept(signIds), m_sign(m_kept.signs[signIds.first()])
    { }

    void write(const QByteArray& message) override
    {
        messages.append(message);
        for (const QByteArray& answer : m_kept.take(message)) {
            if (!silent)
                QMetaObject::invokeMethod(
                    this, [this, answer] { emit received(answer); }, Qt::QueuedConnection);
        }
    }
    qint32 bitsPerSecond() const override { return 9600; }
    QString portName() const override { return "COM1"; }
    QString devicePath() const override { return "/dev/null"; }

    // What the sign shows, changed behind the gateway's back (another program).
    void set(int line, const QByteArray& value)
    {
        m_sign.values[size_t(line - 1)] = value.leftJustified(8, ' ', true);
    }
    void factoryReset() { m_sign.factoryReset(); }
    KeptSigns::Sign& sign(int signId) { return m_kept.signs[signId]; }
    const std::array<QByteArray, 6>& values() const { return m_sign.values; }
    const std::array<QByteArray, 6>& formats() const { return m_sign.formats; }

    bool silent = false;
    QList<QByteArray> messages;

private:
    KeptSigns m_kept;
    KeptSigns::Sign& m_sign;
};
