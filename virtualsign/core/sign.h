#pragma once

#include "signmodel.h"
#include "signparser.h"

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
class Sign {
public:
    explicit Sign(const SignModel& model = SignModel());

    SignReaction feed(QByteArrayView bytes);
    const SignModel& model() const { return m_model; }

private:
    void take(const SignMessage& message, SignReaction& reaction);
    void apply(const SignCommand& command, SignReaction& reaction);

    SignModel m_model;
    SignParser m_parser;
};
