#include "main.h"

#include "application.h"
#include "comport.h"
#include "displayformat.h"
#include "maskedit.h"
#include "messagedlg.h"
#include "modem.h"
#include "settings.h"

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QThread>
#include <QTimer>

// The job tick, the jobs themselves and the reception of the sign's reply: the
// main window's side of the transmission scheduler, whose decisions JobScheduler makes.

namespace {

struct JobTexts {
    SignJob job;
    const char* completion;
};
const std::array<JobTexts, 3> kCompletionTexts = {{
    {SignJob::sjSendValues, "Send data completely !"},
    {SignJob::sjSendDimming, "Send dimming completely !"},
    {SignJob::sjDownloadFormats, "Download format completely !"},
}};

QString completionText(SignJob job)
{
    for (const auto& entry : kCompletionTexts)
        if (entry.job == job)
            return QString::fromLatin1(entry.completion);
    return {};
}

} // namespace

void TfrmMain::tmrJobTimer()
{
    tmrJob->stop();
    // A job written into a modem command (between "+++" and "ATH0", or into a
    // dial) would spoil both.
    if (!tmrPortTimeout->isActive() && !ApdModemS->isBusy()) {
        if (const std::optional<SignJob> job = m_scheduler.advance()) {
            try {
                runJob(*job);
                m_scheduler.finish();
            } catch (const std::exception& error) {
                recoverFromFailedJob(*job);
                showException(error);
            }
        }
    }
    tmrJob->start();
}

void TfrmMain::runJob(SignJob job)
{
    switch (job) {
    case SignJob::sjUploadSystemData:
        runUploadSystemData();
        break;
    case SignJob::sjStartSelfTest:
        runSelfTest();
        break;
    default:
        runSendJob(job);
        break;
    }
}

void TfrmMain::runUploadSystemData()
{
    showWaitPanel();
    const QByteArray message = buildMessage(SignJob::sjUploadSystemData);
    m_scheduler.beginReplyWait();
    writeAfterPause(message);
    tmrPortTimeout->start();
}

void TfrmMain::runSendJob(SignJob job)
{
    // A brace would end the value's command early and let the rest of the text run
    // as commands, and the protocol has no escape: such values never go out. The
    // job is dropped; Send again once the line is mended.
    if (job == SignJob::sjSendValues) {
        if (const int line = Protocol::lineWithBrace(currentValues())) {
            messageDlg(Protocol::braceRefusal(line), MsgDlgType::Warning, mbOK);
            return;
        }
    }
    showWaitPanel();
    const QByteArray message = buildMessage(job);
    writeAfterPause(message);
    palWait->hide();
    QApplication::beep();
    messageDlg(completionText(job), MsgDlgType::Information, mbOK);
}

void TfrmMain::runSelfTest() { writeAfterPause(buildMessage(SignJob::sjStartSelfTest)); }

QByteArray TfrmMain::buildMessage(SignJob job) const
{
    const int signId = cboID->currentIndex();
    switch (job) {
    case SignJob::sjUploadSystemData:
        return Protocol::systemDataRequest(signId);
    case SignJob::sjSendValues:
        return Protocol::sendValues(signId, currentValues());
    case SignJob::sjSendDimming:
        return Protocol::sendDimming(signId, m_settings);
    case SignJob::sjDownloadFormats:
        return Protocol::downloadFormats(signId, currentFormats());
    case SignJob::sjStartSelfTest:
        return Protocol::startSelfTest(signId);
    }
    return {};
}

LineTexts TfrmMain::currentValues() const
{
    LineTexts values;
    for (int n = 1; n <= kLineCount; ++n)
        values[n - 1] = lineEdit(n)->value();
    return values;
}

LineTexts TfrmMain::currentFormats() const
{
    LineTexts formats;
    for (int n = 1; n <= kLineCount; ++n)
        formats[n - 1] = EditMaskToFormat(lineEdit(n)->editMask());
    return formats;
}

void TfrmMain::showWaitPanel()
{
    palWait->show();
    palWait->raise();
    palWait->repaint();
}

void TfrmMain::writeAfterPause(const QByteArray& message)
{
    // The sign needs a quiet gap before each message; nothing else runs meanwhile.
    QThread::msleep(m_sendPauseMs);
    ApdComPortS->putString(message);
}

// A job whose write failed is dropped, not retried: one error report, and the
// scheduler goes on with the next job as if this one had run.
void TfrmMain::recoverFromFailedJob(SignJob job)
{
    if (job == SignJob::sjUploadSystemData)
        ResetReplyWait();
    palWait->hide();
    m_scheduler.finish();
}

void TfrmMain::ApdComPortSTriggerAvail(quint16 count)
{
    for (int i = 0; i < count; ++i) {
        const char c = ApdComPortS->getChar();
        if (m_scheduler.receive(c))
            takeReply();
    }
}

void TfrmMain::takeReply()
{
    const Protocol::SystemData data = Protocol::parseReply(m_scheduler.replyBuffer());
    for (int n = 1; n <= kLineCount; ++n) {
        lineEdit(n)->setValue(data.values[n - 1]);
        m_settings.Formats[n - 1] = data.formats[n - 1];
    }
    for (int n = 1; n <= kLineCount; ++n)
        lineEdit(n)->setEditMask(FormatToEditMask(m_settings.Formats[n - 1]));
    ResetReplyWait();
    // Last, so that the reply is complete before a failed save's report waits
    // for the user; the serial port would drop the error unreported.
    guarded([this] { SaveSettings(m_settings); });
}

void TfrmMain::ResetReplyWait()
{
    tmrPortTimeout->stop();
    m_scheduler.endReplyWait();
    palWait->hide();
}

void TfrmMain::tmrPortTimeoutTimer()
{
    ResetReplyWait();
    showMessage(QStringLiteral("Time Out on serial port!"));
}
