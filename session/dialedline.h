#pragma once

#include <QObject>
#include <QString>
#include <optional>

class Modem;
class ModemDialer;
class QTimer;
enum class HangUpEnd;
enum class ModemResult;
struct ConsoleSettings;

// The console's dial-up without its dialog: dials a number with the dial-up
// dialog's rule (15 tries, 2 s between, a missing dial tone or an error ends at
// once), and on a connection keeps the number in the settings in memory. It
// never saves them: the programs without a window write ZARN.INI only when
// asked to. A hang-up goes as the Hang Up button's does: the modem's escape
// guard since the last byte written, "+++", the hang-up command, and the call
// is down only once the modem confirms it (see HangUpEnd).
class DialedLine : public QObject {
    Q_OBJECT
public:
    DialedLine(Modem& modem, ConsoleSettings& settings, QObject* parent = nullptr);
    ~DialedLine() override;

    // Starts dialling and returns at once; dialed() follows. Raises the port's
    // error when the modem cannot be attached.
    void dial(const QString& number);
    // The blocking convenience: runs the event loop until the call stands or the
    // dialling ended; the cause in words in *error.
    bool dialAndWait(const QString& number, QString* error);
    // Sends the hang-up and returns once it is out; hungUp() follows when the
    // modem has answered or its command time-out has passed. Raises the modem's
    // error when it cannot take the command (busy with another, the port gone).
    void startHangUp();
    // The blocking convenience: runs the event loop until the modem has
    // confirmed the hang-up; raises EPortError with the cause when it could not
    // be sent or was not confirmed (the call may then still stand).
    void hangUp();

signals:
    void dialed(bool connected, const QString& error);
    // confirmed: the modem answered OK or NO CARRIER; otherwise error says what
    // it did and that the call may still stand.
    void hungUp(bool confirmed, const QString& error);

private:
    void finishDial();
    void onHangUpEnded(HangUpEnd end, const QByteArray& answer);

    Modem& m_modem;
    ConsoleSettings& m_settings;
    ModemDialer* m_dialer;
    QString m_number;
    bool m_connected = false;
    bool m_waiting = false;
    std::optional<ModemResult> m_lastResult;
    QTimer* m_sequenceCheck = nullptr;
};
