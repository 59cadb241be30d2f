// The Telnet and COM-PORT bytes of a network serial port, without a network.

#include "telnetcodec.h"

#include <QTest>
#include <QtEndian>

namespace {

constexpr char IAC = char(255), DONT = char(254), DO = char(253), WONT = char(252), WILL = char(251),
               SB = char(250), SE = char(240);
constexpr char BINARY = 0, ECHO_ = 1, SGA = 3, COMPORT = 44;

QByteArray bytes(std::initializer_list<char> list)
{
    return QByteArray(list.begin(), qsizetype(list.size()));
}

// A server's COM-PORT answer: SB COM-PORT code+100 value SE, the value escaped.
QByteArray answer(quint8 code, const QByteArray& value)
{
    return bytes({IAC, SB, COMPORT, char(code + 100)}) + TelnetCodec::escape(value) + bytes({IAC, SE});
}

// The data in stream, fed to codec in two reads cut at cut.
QByteArray feedInTwo(TelnetCodec& codec, const QByteArray& stream, qsizetype cut)
{
    QByteArray data = codec.feed(stream.left(cut));
    return data + codec.feed(stream.mid(cut));
}

// What ser2net 4 says first on a telnet(rfc2217) port.
const QByteArray kSer2netOpening = bytes({IAC, WILL, SGA, IAC, DO, SGA, IAC, WILL, ECHO_, IAC, DONT, ECHO_,
                                          IAC, DO, BINARY, IAC, WILL, BINARY, IAC, DO, COMPORT});

} // namespace

class TestTelnetCodec : public QObject {
    Q_OBJECT
private slots:
    // 0xFF is Telnet's command byte: doubled on the way out, one again on the
    // way in, also when the pair is split between two reads.
    void dataSurvivesEveryByteValueAndAnySplit()
    {
        QByteArray all;
        for (int value = 0; value < 256; ++value)
            all += char(value);
        const QByteArray wire = TelnetCodec::escape(all);
        QCOMPARE(wire.size(), 257);
        QCOMPARE(wire.right(2), bytes({IAC, IAC}));
        for (qsizetype cut = 0; cut <= wire.size(); ++cut) {
            TelnetCodec codec;
            QCOMPARE(feedInTwo(codec, wire, cut), all);
            QVERIFY(codec.takeReplies().isEmpty());
        }
    }

    // Against ser2net's opening the client refuses only the server's echo
    // (its own message must never come back as a reply), answers nothing it
    // asked for itself, and has the COM-PORT option.
    void negotiatesWithoutLoopsAndRefusesEcho()
    {
        TelnetCodec codec;
        const QByteArray greeting = codec.greeting();
        QCOMPARE(greeting, bytes({IAC, WILL, BINARY, IAC, WILL, SGA, IAC, WILL, COMPORT, IAC, DO, BINARY, IAC,
                                  DO, SGA}));
        QVERIFY(!codec.comPortAccepted());
        QVERIFY(codec.feed(kSer2netOpening).isEmpty());
        QCOMPARE(codec.takeReplies(), bytes({IAC, DONT, ECHO_}));
        QVERIFY(codec.comPortAccepted());
        // Agreeing again to what is agreed changes nothing, so nothing is answered.
        codec.feed(bytes({IAC, DO, BINARY, IAC, WILL, BINARY, IAC, DO, COMPORT, IAC, DONT, ECHO_}));
        QVERIFY(codec.takeReplies().isEmpty());

        // Options nobody asked for are refused; an option turned off is acknowledged once.
        codec.feed(bytes({IAC, DO, char(24), IAC, WILL, char(31), IAC, WONT, SGA, IAC, WONT, SGA}));
        QCOMPARE(codec.takeReplies(), bytes({IAC, WONT, char(24), IAC, DONT, char(31), IAC, DONT, SGA}));
        QVERIFY(!codec.comPortRefused());
        codec.feed(bytes({IAC, DONT, COMPORT}));
        QVERIFY(codec.comPortRefused());
        QCOMPARE(codec.takeReplies(), bytes({IAC, WONT, COMPORT}));
    }

    void lineCommandsSetSpeedFraming8N1AndControlLines()
    {
        const QByteArray expected = bytes({IAC, SB, COMPORT, 1, 0, 0, char(0x4B), 0, IAC, SE}) // 19200
                                    + bytes({IAC, SB, COMPORT, 2, 8, IAC, SE})                 // 8 bits
                                    + bytes({IAC, SB, COMPORT, 3, 1, IAC, SE})                 // no parity
                                    + bytes({IAC, SB, COMPORT, 4, 1, IAC, SE})                 // 1 stop bit
                                    + bytes({IAC, SB, COMPORT, 5, 1, IAC, SE})   // no flow control
                                    + bytes({IAC, SB, COMPORT, 5, 8, IAC, SE})   // DTR on
                                    + bytes({IAC, SB, COMPORT, 5, 11, IAC, SE}); // RTS on
        QCOMPARE(TelnetCodec::lineCommands({19200}), expected);
        // A value byte 0xFF is doubled inside the command too.
        QCOMPARE(TelnetCodec::baudCommand(0xFF),
                 bytes({IAC, SB, COMPORT, 1, 0, 0, 0, IAC, IAC, IAC, SE}));
    }

    // The server's answers, between data and split anywhere: what it set, its
    // flow control, and a request for our signature, which is answered.
    void serverAnswersAreReadBetweenData()
    {
        QByteArray speed(4, '\0');
        qToBigEndian<quint32>(0x1FF00, speed.data());
        const QByteArray stream = "ab" + answer(1, speed) + answer(2, "\x08") + answer(3, "\x01")
                                  + answer(4, "\x02") + "c" + answer(8, {}) + bytes({IAC, char(241)}) + "d"
                                  + answer(0, {});
        for (qsizetype cut = 0; cut <= stream.size(); ++cut) {
            TelnetCodec codec;
            QCOMPARE(feedInTwo(codec, stream, cut), QByteArray("abcd"));
            QCOMPARE(codec.serverLine().baud, std::optional<quint32>(0x1FF00));
            QCOMPARE(codec.serverLine().dataBits, std::optional<quint8>(8));
            QCOMPARE(codec.serverLine().parity, std::optional<quint8>(1));
            QCOMPARE(codec.serverLine().stopBits, std::optional<quint8>(2));
            QVERIFY(codec.suspended());
            QCOMPARE(codec.takeReplies(), TelnetCodec::comPortCommand(TelnetCodec::Command::Signature,
                                                                      "balo-signs"));
            codec.feed(answer(9, {}));
            QVERIFY(!codec.suspended());
        }
    }
};

QTEST_GUILESS_MAIN(TestTelnetCodec)
#include "tst_telnetcodec.moc"
