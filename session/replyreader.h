#pragma once

#include "protocol.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <optional>

// What comes back after a system-data request, read into the sign's reply.
// Nothing in a reply names the sign or marks its start, so the reader counts
// 97 characters, and keeps out what cannot be this sign's answer:
// - bytes that arrived while the request was still leaving the port: no sign
//   can answer a request it has not had whole, so they are another sign's
//   late answer or noise, and are not counted;
// - our own request handed back at the start (a 2-wire RS-485 adapter does
//   that): discarded on a line said to echo, refused on any other, where it
//   points at an adapter set up wrong;
// - 97 characters whose formats hold anything but "8", "9", "1", "." and
//   blanks: no sign's system data, refused, naming what came.
// One request, one reader: what it is given is all that arrived since the
// request began to go out.
class ReplyReader {
public:
    enum class State { Reading, Complete, Refused };

    // request: the message as written; lineEchoes: the line hands back what we
    // send (--rs485).
    ReplyReader(QByteArray request, bool lineEchoes);

    // Bytes as they arrive, in order.
    void take(QByteArrayView bytes);
    // The request has left the port: what came until now came before any sign
    // could answer it.
    void requestLeft();

    State state() const { return m_state; }
    // When Complete: the 97 characters and their reading.
    const QByteArray& reply() const { return m_reply; }
    Protocol::SystemData data() const { return Protocol::parseReply(m_reply); }
    // When Refused: why, naming what came (escaped).
    const QString& refusal() const { return m_refusal; }
    // Only our own request came back so far (on a line that echoes, nothing of
    // the sign's yet).
    bool heardOnlyEcho() const;

    // Empty when the 97 characters' six formats are a sign's; otherwise why not,
    // naming the first format that is not and the whole reply (escaped).
    static QString formatRefusal(const QByteArray& reply);
    // The refusal of our own request echoed on a line not said to echo.
    static QString echoRefusal();

private:
    enum class Echo { Undecided, Echoed, NotEchoed };
    Echo echo() const;
    void evaluate();
    void refuse(QString why);

    QByteArray m_request;
    bool m_lineEchoes;
    QByteArray m_arrived;
    std::optional<qsizetype> m_beforeLeft; // how many arrived before the request had left
    State m_state = State::Reading;
    QByteArray m_reply;
    QString m_refusal;
};
