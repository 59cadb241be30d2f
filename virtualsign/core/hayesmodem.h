#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QStringList>

#include <functional>

// A Hayes modem between the console and the sign, as far as the console's
// dialler needs one.
//
// Command mode: "AT" lines ended by CR, echoed while echo is on (ATE1, the
// default; ATE0 turns it off), answered "OK" ("ERROR" for what it cannot read).
// Understood: D (dial, the rest of the line is the number), E, H, O (back
// online while a call stands), Z; any other command letter with its digits is
// accepted and ignored. Results are always verbose texts.
//
// ATD dials: after the dial delay the next entry of the script is the result
// ("BUSY", "NO DIALTONE", "NO CARRIER", "CONNECT 9600", ...; "SILENT" answers
// nothing; the last entry repeats). Any byte that arrives while dialling
// aborts the dial (a LF excepted), answered "NO CARRIER" as a real modem
// does.
//
// After CONNECT every byte goes to the sign and the sign's answers come back.
// "+++" with a guard time of silence before and after returns to command mode
// ("OK") with the call still up; ATH0 ends the call.
//
// Time comes from the injected clock; poll() handles what falls due.
class HayesModem {
public:
    using Clock = std::function<qint64()>; // milliseconds

    struct Timing {
        qint64 guardMs = 1000;
        qint64 dialMs = 1500;
    };

    struct Output {
        QByteArray toLine;  // to the console
        QByteArray toSign;  // data for the sign
        QStringList events; // for the log
    };

    enum class Mode { Command, Dialling, Online };

    HayesModem(const QStringList& script, Clock clock, Timing timing);
    HayesModem(const QStringList& script, Clock clock) : HayesModem(script, std::move(clock), Timing{}) { }

    Output fromLine(QByteArrayView bytes);
    // The sign's answer; it reaches the line only while online.
    QByteArray fromSign(QByteArrayView bytes) const;
    Output poll();

    Mode mode() const { return m_mode; }
    bool callUp() const { return m_callUp; }

private:
    void commandByte(char c, Output& out);
    void execute(QByteArrayView command, Output& out);
    void dial(QByteArrayView number, Output& out);
    void onlineByte(char c, Output& out);
    void flushPluses(Output& out);
    void hangUp(Output& out);
    void goOnline(Output& out);
    void resumeCall(Output& out);
    QString nextResult();

    QStringList m_script;
    qsizetype m_scriptIndex = 0;
    Clock m_clock;
    Timing m_timing;

    Mode m_mode = Mode::Command;
    bool m_echo = true;
    bool m_callUp = false;
    QByteArray m_commandLine;
    bool m_lineOverflow = false;
    qint64 m_dialDue = -1; // -1: no result due
    QString m_connectText;
    qint64 m_lastDataAt = 0;
    int m_pluses = 0;
};
