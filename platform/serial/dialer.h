#pragma once

#include "dialsequence.h"

#include <QObject>
#include <QPointer>

class Modem;

// The modem dialer: dials PhoneNumber on its modem up to MaxDialTries times,
// waiting RetrySecs between attempts, and reports every step through progress()
// on the thread that owns it. The rules, and their numbers (DialSettings), live
// in DialSequence.
class ModemDialer : public QObject, private DialLine {
    Q_OBJECT
public:
    explicit ModemDialer(Modem* modem = nullptr, QObject* parent = nullptr);
    ~ModemDialer() override;

    Modem* modem() const { return m_modem; }
    // Takes the modem's clock. Only between sequences.
    void setModem(Modem* modem);

    QString phoneNumber() const;
    void setPhoneNumber(const QString& number);
    int maxDialTries() const { return m_sequence->settings().maxDialTries; }
    void setMaxDialTries(int tries) { m_sequence->settings().maxDialTries = tries; }
    int retrySecs() const { return m_sequence->settings().retrySecs; }
    void setRetrySecs(int seconds) { m_sequence->settings().retrySecs = seconds; }
    DialerOptions dialerOptions() const { return m_sequence->settings().options; }
    void setDialerOptions(DialerOptions options) { m_sequence->settings().options = options; }

    // Starts a sequence and returns at once. Raises EPortError("Dialer is already
    // dialing") while one runs. A closed port, or one whose device has gone, is
    // opened afresh first; when that fails the port's error is raised and no
    // sequence runs afterwards.
    void dial();
    bool isDialing() const;
    // Ends the running sequence without further signals; a dial in progress is
    // stopped by the modem's DialCancel. Raises when no sequence runs.
    void cancel();

signals:
    // Every step of a sequence. value: the seconds remaining for DialCount and
    // RetryCount, the line speed for GotLineSpeed, otherwise 0.
    void progress(DialerEvent event, int value);

private:
    bool startDial(const QString& number) override;
    void cancelDial() override;
    std::unique_ptr<DialSequence> makeSequence();

    QPointer<Modem> m_modem;
    std::unique_ptr<DialSequence> m_sequence;
};
