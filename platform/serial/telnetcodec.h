#pragma once

#include <QByteArray>
#include <QtGlobal>

#include <array>
#include <optional>

// The client's half of the little Telnet (RFC 854) that a network serial server
// speaks, with its COM-PORT option (RFC 2217): bytes in, bytes out, no socket.
//
// The client asks for 8-bit data both ways (BINARY), no go-aheads and the
// COM-PORT option, refuses everything else (a server's ECHO too: the sign's
// replies must not be mixed with our own message), and sets the line's speed,
// framing and control lines with COM-PORT commands. feed() takes what the
// server sent apart: the line's data (a doubled 0xFF as one), the negotiation
// this client must answer (see takeReplies) and the server's answers about the
// line, which it keeps.
class TelnetCodec {
public:
    // Telnet option codes.
    static constexpr quint8 kBinary = 0;
    static constexpr quint8 kEcho = 1;
    static constexpr quint8 kSuppressGoAhead = 3;
    static constexpr quint8 kComPort = 44;

    // COM-PORT commands as the client sends them; the server answers with the
    // same code plus 100.
    enum class Command : quint8 {
        Signature = 0,
        SetBaudRate = 1,
        SetDataSize = 2,
        SetParity = 3,
        SetStopSize = 4,
        SetControl = 5,
        NotifyLineState = 6,
        NotifyModemState = 7,
        FlowControlSuspend = 8,
        FlowControlResume = 9,
        SetLineStateMask = 10,
        SetModemStateMask = 11,
        PurgeData = 12,
    };

    enum class Parity : quint8 { None = 1, Odd = 2, Even = 3, Mark = 4, Space = 5 };

    // What the line is set to; the protocol of our signs always runs 8N1.
    struct LineSettings {
        quint32 baud = 9600;
        quint8 dataBits = 8;
        Parity parity = Parity::None;
        quint8 stopBits = 1;
    };

    // What the server confirmed of the line, each once it has answered.
    struct ServerLine {
        std::optional<quint32> baud;
        std::optional<quint8> dataBits;
        std::optional<quint8> parity;
        std::optional<quint8> stopBits;
    };

    // The client's opening: WILL and DO BINARY, WILL and DO SUPPRESS-GO-AHEAD,
    // WILL COM-PORT-OPTION.
    QByteArray greeting();
    // The COM-PORT commands that set the whole line: speed, data size, parity,
    // stop size, then no flow control, DTR on and RTS on.
    static QByteArray lineCommands(const LineSettings& line);
    static QByteArray baudCommand(quint32 baud);
    static QByteArray comPortCommand(Command command, const QByteArray& value);
    // The line's data as Telnet carries it: every 0xFF doubled.
    static QByteArray escape(const QByteArray& data);

    // Takes bytes from the server, in any pieces, and returns the line's data in them.
    QByteArray feed(const QByteArray& bytes);
    // The answers to the server's negotiation that feed() found owing; empties them.
    QByteArray takeReplies();

    // The server has agreed to the COM-PORT option (DO COM-PORT-OPTION).
    bool comPortAccepted() const { return m_ours[kComPort] == State::On; }
    // The server has refused it (DONT COM-PORT-OPTION).
    bool comPortRefused() const { return m_comPortRefused; }
    const ServerLine& serverLine() const { return m_serverLine; }
    // Forgets the server's answers, before asking for new settings.
    void clearServerLine() { m_serverLine = {}; }
    // The server asked us to stop sending (FLOWCONTROL-SUSPEND) and has not
    // yet said to go on.
    bool suspended() const { return m_suspended; }

private:
    enum class State : quint8 { Off, Asked, On };
    enum class Reading : quint8 { Data, Command, Option, Subnegotiation, SubnegotiationCommand };

    void readCommandByte(quint8 byte);
    void negotiate(quint8 verb, quint8 option);
    void endSubnegotiation();
    void answerComPort(quint8 code, const QByteArray& value);
    void reply(quint8 verb, quint8 option);

    // Options this client performs (WILL/WONT) and ones the server performs (DO/DONT).
    std::array<State, 256> m_ours{};
    std::array<State, 256> m_theirs{};
    bool m_comPortRefused = false;
    ServerLine m_serverLine;
    bool m_suspended = false;

    Reading m_reading = Reading::Data;
    quint8 m_verb = 0;
    QByteArray m_subnegotiation;
    QByteArray m_replies;
};
