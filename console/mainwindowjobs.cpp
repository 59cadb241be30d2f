#include "mainwindow.h"

#include "application.h"
#include "comport.h"
#include "displayformat.h"
#include "maskedit.h"
#include "messagedlg.h"
#include "modem.h"
#include "requestcheck.h"
#include "settings.h"

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QTimer>

// The job tick, the jobs themselves and the reception of the sign's reply: the
// main window's side of the transmission scheduler, whose decisions JobScheduler
// makes. The messages, their pause and their write belong to the sign session.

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
    const JobRequest request = jobRequest(SignJob::sjUploadSystemData);
    m_scheduler.beginReplyWait(m_rs485 ? SignSession::message(request) : QByteArray());
    writeAfterPause(SignJob::sjUploadSystemData, request);
    tmrPortTimeout->start();
}

void TfrmMain::runSendJob(SignJob job)
{
    // The session's own check of the inputs (a brace in a value would end its
    // command early, and the protocol has no escape): a refused job is dropped
    // with nothing written; Send again once the line is mended.
    if (const QString refusal = RequestCheck::refusal(jobRequest(job)); !refusal.isEmpty()) {
        messageDlg(refusal, MsgDlgType::Warning, mbOK);
        return;
    }
    showWaitPanel();
    writeAfterPause(job);
    palWait->hide();
    QApplication::beep();
    messageDlg(completionText(job), MsgDlgType::Information, mbOK);
}

void TfrmMain::runSelfTest()
{
    writeAfterPause(SignJob::sjStartSelfTest);
}

// The job's inputs as the window holds them at this moment: the selected Sign ID,
// the fields' texts and masks, the dimming settings.
JobRequest TfrmMain::jobRequest(SignJob job) const
{
    JobRequest request;
    request.job = job;
    request.signId = cboID->currentIndex();
    const LineTexts values = currentValues();
    for (int n = 0; n < kLineCount; ++n)
        request.values[n] = values[n];
    request.formats = currentFormats();
    request.dimming.fixed = m_settings.ManualDim != 0;
    request.dimming.dayLevel = m_settings.DayLevel + 1;
    request.dimming.nightLevel = m_settings.NightLevel + 1;
    request.dimming.fixedLevel = m_settings.FixedLevel + 1;
    return request;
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

// The message is built just before the pause, with the Sign ID then selected.
void TfrmMain::writeAfterPause(SignJob job)
{
    writeAfterPause(job, jobRequest(job));
}

void TfrmMain::writeAfterPause(SignJob job, const JobRequest& request)
{
    m_session->writeBlocking(request.signId, job, SignSession::message(request));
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
    m_session->noteReply(m_scheduler.replyBuffer());
    const Protocol::SystemData data = Protocol::parseReply(m_scheduler.replyBuffer());
    // The values go in under the old masks; the new masks follow all six.
    for (int n = 1; n <= kLineCount; ++n)
        lineEdit(n)->setValue(data.values[n - 1]);
    m_settings.Formats = data.formats;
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
    m_session->noteTimeout();
    ResetReplyWait();
    showMessage(QStringLiteral("Time Out on serial port!"));
}
