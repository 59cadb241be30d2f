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
// once), and on a connection keeps the number in the settings and (unless told
// not to) saves them, as the dialog does. hangUp() ends the call as the Hang Up
// button does.
class DialedLine : public QObject {
    Q_OBJECT
public:
    DialedLine(Modem& modem, ConsoleSettings& settings, QObject* parent = nullptr);
    ~DialedLine() override;

    // Off: the number of a call that stands is kept in the settings in memory
    // only, and ZARN.INI is never written (the gateway).
    void setSavesNumber(bool saves) { m_savesNumber = saves; }

    // Starts dialling and returns at once; dialed() follows. Raises the port's
    // error when the modem cannot be attached, and EPortError while the modem is
    // busy (a dial or a hang-up under way): a dial then would go through a call
    // that still stands.
    void dial(const QString& number);
    // The blocking convenience: runs the event loop until the call stands or the
    // dialling ended; the cause in words in *error. A number that could not be
    // saved leaves the call standing, with the cause in *error.
    bool dialAndWait(const QString& number, QString* error);
    // Waits the modem's escape guard time, sends the hang-up command and returns
    // once it is out (events run meanwhile); hungUp() follows when the modem has
    // answered it. Raises the modem's error, and then nothing follows.
    void hangUp();
    // A dial or a hang-up is under way, or the modem is busy otherwise.
    bool isBusy() const;

signals:
    // connected: the call stands; error then names a number that could not be saved.
    void dialed(bool connected, const QString& error);
    // The hang-up ended: confirmed by the modem, or not (the call may still
    // stand; error says what the modem answered).
    void hungUp(bool confirmed, const QString& error);

private:
    void finishDial();
    void onConnectionReady();

    Modem& m_modem;
    ConsoleSettings& m_settings;
    ModemDialer* m_dialer;
    QString m_number;
    QString m_saveError;
    bool m_savesNumber = true;
    bool m_connected = false;
    bool m_waiting = false;
    bool m_hangingUp = false;
    std::optional<ModemResult> m_lastResult;
    QTimer* m_sequenceCheck = nullptr;
};
