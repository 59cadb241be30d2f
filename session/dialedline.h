#pragma once

#include <QObject>
#include <QString>
#include <optional>

class Modem;
class ModemDialer;
class QTimer;
enum class ModemResult;
struct ConsoleSettings;

// The console's dial-up without its dialog: dials a number with the dial-up
// dialog's rule (15 tries, 2 s between, a missing dial tone or an error ends at
// once), and on a connection keeps the number in the settings in memory. It
// never saves them: the programs without a window write ZARN.INI only when
// asked to. hangUp() ends the call as the Hang Up button does.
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
    // Waits the modem's escape guard time, sends the hang-up command and returns
    // once it is out; raises the modem's error.
    void hangUp();

signals:
    void dialed(bool connected, const QString& error);

private:
    void finishDial();

    Modem& m_modem;
    ConsoleSettings& m_settings;
    ModemDialer* m_dialer;
    QString m_number;
    bool m_connected = false;
    bool m_waiting = false;
    std::optional<ModemResult> m_lastResult;
    QTimer* m_sequenceCheck = nullptr;
};
