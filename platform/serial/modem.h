#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>

#include <array>
#include <memory>
#include <optional>
#include <vector>

class ComPort;
class SerialClock;
class SerialTimer;

// The answers of a Hayes modem that the modem component tells apart, in the
// order of their texts in ModemSettings::Responses.
enum class ModemResult { Ok, Connect, Busy, Voice, NoCarrier, NoDialTone, Error };
constexpr int kModemResultCount = 7;

// How a hang-up ended. Only a modem that answers OK or NO CARRIER has put the
// call down: another answer, or none within CmdTimeout, may leave it standing.
// The console's Hang Up and every program that hangs up (DialedLine) go by this.
enum class HangUpEnd { Confirmed, Refused, Unanswered };

// A hang-up that was not confirmed, in words: "The modem did not answer the
// hang-up command." or "The modem answered ERROR."
QString hangUpFailureText(HangUpEnd end, const QByteArray& answer);

// Pauses and time-outs of the modem are counted in ticks of the PC's old timer.
constexpr int kTickMs = 55;
// The dial path holds this many characters of number; the rest is cut off.
constexpr int kMaxDialNumberLength = 255;

// In the command strings "^" and a letter stand for that control character
// ("^M" is carriage return) and each "~" for a pause of TildeDelay.
struct ModemSettings {
    QByteArray DialCmd = "ATDT";
    QByteArray DialTerm = "^M";
    QByteArray DialCancel = "^M";
    QByteArray HangupCmd = "+++~~~ATH0^M";
    // OkMsg, ConnectMsg, BusyMsg, VoiceMsg, NoCarrierMsg, NoDialToneMsg, ErrorMsg.
    std::array<QByteArray, kModemResultCount> Responses = {"OK",         "CONNECT",     "BUSY", "VOICE",
                                                           "NO CARRIER", "NO DIALTONE", "ERROR"};
    // On: the port keeps its speed after a connection instead of taking the line's.
    bool LockDTE = true;
    int DialTimeout = 60; // seconds
    int CmdTimeout = 182; // ticks
    int TildeDelay = 9;   // ticks
    int CharDelay = 0;    // ticks between the characters of a command
};

// One step of sending a command: a text to write, or a pause (empty text).
struct CommandPiece {
    QByteArray text;
    int pauseMs = 0;
    bool operator==(const CommandPiece&) const = default;
};

// The pieces that a command string stands for under the given delays.
std::vector<CommandPiece> expandCommand(const QByteArray& command, int tildeDelayTicks, int charDelayTicks);

struct ModemResponse {
    ModemResult result;
    // The speed after "CONNECT"; 0 when the modem named none.
    qint32 speed = 0;
};

// Finds the modem's answers in what comes back on the line, however the bytes
// are split across reads. Answers stand on whole lines of their own (CR or LF
// ends a line); the echo of our commands, unknown lines, noise and every line
// longer than an answer can be are passed over.
class ModemResponseParser {
public:
    explicit ModemResponseParser(const std::array<QByteArray, kModemResultCount>& texts);

    std::vector<ModemResponse> feed(const QByteArray& bytes);
    void reset();

private:
    std::optional<ModemResponse> recognise(const QByteArray& line) const;

    std::array<QByteArray, kModemResultCount> m_texts;
    QByteArray m_line;
    // The line grew past the longest answer: nothing more of it counts.
    bool m_overlong = false;
};

// The Hayes modem on a serial port. It reads the line only while it waits for
// an answer of its own (a command, a dial, a connection being set up); the rest
// of the time the port's data belongs to whoever else uses the port.
class Modem : public QObject {
    Q_OBJECT
public:
    explicit Modem(ComPort* port, QObject* parent = nullptr);
    ~Modem() override;

    ComPort* comPort() const { return m_port; }
    ModemSettings& settings() { return m_settings; }
    const ModemSettings& settings() const { return m_settings; }

    // The clock of every pause and time-out; the wall clock unless replaced.
    SerialClock& clock() const { return *m_clock; }
    void setClock(SerialClock& clock);

    bool isActive() const { return m_active; }
    // On: attaches to the port, opening it when closed; raises the port's error.
    void setActive(bool active);
    // Switches on, and reopens the port when it has been closed since or its
    // device has gone; raises the port's error. Every use of the modem starts here.
    void attach();

    // A command, a dial or the end of a connection set-up is in progress.
    bool isBusy() const { return m_state != State::Idle; }

    // Sends HangupCmd, keeping the event loop running through its pauses, and
    // returns once it is out; the answer is awaited for up to CmdTimeout and
    // reported as hangUpEnded. The escape "+++" only counts after as much silence
    // as HangupCmd keeps after it, so that much time since the last byte on the
    // port goes by first.
    void hangUp();
    // The silence kept before the escape: the pauses that follow HangupCmd's
    // first text.
    int escapeGuardMs() const;
    // Sends DialCmd, the number as it is (cut to kMaxDialNumberLength) and
    // DialTerm; the answer arrives as dialResponse. The dial stays in progress
    // until the modem answers or cancelDial() is called: whoever dials times it.
    void dial(const QString& number);
    // Stops a dial in progress by sending DialCancel; otherwise does nothing.
    void cancelDial();

signals:
    // The modem answered a dial. After Connect, connectionReady follows once
    // the connection is set up.
    void dialResponse(ModemResult result);
    void connectionReady(qint32 lineSpeed);
    // The end of a hang-up (see HangUpEnd); answer is the modem's result text
    // (empty when it said nothing). Unless Confirmed, the call may still stand.
    void hangUpEnded(HangUpEnd end, const QByteArray& answer);

private:
    enum class State { Idle, Sending, AwaitingHangUp, Dialing, ConnectSetup };

    void refuseWhenBusy() const;
    void keepEscapeGuardTime();
    void sendCommand(const QByteArray& command);
    void sendPieces(const std::vector<CommandPiece>& pieces);
    void listenAs(State state, int timeoutMs);
    void onData(const QByteArray& chunk);
    void handle(const ModemResponse& response);
    void onTimeout();
    void finishConnectSetup();

    ComPort* m_port;
    SerialClock* m_clock;
    ModemSettings m_settings;
    ModemResponseParser m_parser;
    std::unique_ptr<SerialTimer> m_timer;
    State m_state = State::Idle;
    bool m_active = false;
    qint32 m_lineSpeed = 0;
    // When the port last wrote, on m_clock; none since this modem was made.
    std::optional<qint64> m_lastWrite;
};
