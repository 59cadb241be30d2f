#pragma once

#include "signmodel.h"
#include "signparser.h"

#include <QList>
#include <QStringList>

// What the sign did with a piece of the line.
struct SignReaction {
    QByteArray reply;      // to be sent back on the line
    QStringList log;       // one line per message or problem
    bool changed = false;  // values, formats or dimming changed
    bool selfTest = false; // a self test was asked for
};

// A sign on a line: reads the byte stream, takes the messages that carry its
// own Sign ID and applies their commands, in order, once the end mark is in.
// Several signs may share the line, one model per Sign ID: each takes only its
// own messages, and a message for none of them is "not for me".
class Sign {
public:
    explicit Sign(const SignModel& model = SignModel());
    // The first model is the one model() gives; an empty list means one default sign.
    explicit Sign(const QList<SignModel>& models);

    SignReaction feed(QByteArrayView bytes);
    const SignModel& model() const { return m_models.first(); }
    const QList<SignModel>& models() const { return m_models; }

private:
    void take(const SignMessage& message, SignReaction& reaction);
    void apply(const SignMessageCommand& command, SignModel& model, SignReaction& reaction);

    QList<SignModel> m_models;
    SignParser m_parser;
};
