/*
 * Turns a front end's plain input into either a request ready to start or a refusal in words.
 * Planning checks the Sign ID first, then branches by job: values are fitted and held against the
 * guards line by line, formats are checked and normalised, and the remaining jobs go straight to a
 * last check over the whole request. The helpers return their refusal as text, where empty means
 * accepted, and the first one found ends the work. Sign memory and guards are only read, through
 * the context given at construction.
 */
#include "jobplanner.h"

#include "displayformat.h"
#include "guards.h"
#include "requestcheck.h"
#include "textescape.h"
#include "valuecheck.h"
#include "valuefit.h"

namespace {

// A field is eight characters; a value as given (a line without digit positions,
// or --raw) may be longer, since the sign decides what it shows, but not endless.
constexpr qsizetype kMaxValueLength = 64;

// Needs at least one error, since the first is quoted in full. With three errors the text ends in
// "(and 2 more)".
QString guardFileRefusal(const QStringList& errors)
{
    QString text = QStringLiteral("the guard file has errors, so nothing is sent until it is mended: %1")
                       .arg(errors.first());
    if (errors.size() > 1)
        text += QStringLiteral(" (and %1 more)").arg(errors.size() - 1);
    return text;
}

// "the sign's own format, from a fetch" or "from ZARN.INI", for a format the job did not give.
QString formatOrigin(const FormatChoice& choice)
{
    if (choice.fromIni())
        return QStringLiteral("from ZARN.INI");
    if (choice.fetchedNow)
        return QStringLiteral("the sign's own format, fetched before the send");
    // known must hold a value here: with neither a remembered nor a fetched format, fromIni() has
    // already returned above.
    return QStringLiteral("the sign's own format, from a %1")
        .arg(SignMemory::sourceName(choice.known->source));
}

} // namespace

// The context holds memory and guards as plain pointers, so both must outlive the planner.
JobPlanner::JobPlanner(PlannerContext context) : m_context(std::move(context)) { }

bool JobPlanner::serves(int signId) const
{
    // The range check comes first, so that an ID outside 0..99 never indexes the bitset.
    return RequestCheck::idRefusal(signId).isEmpty()
           && (!m_context.servedIds || (*m_context.servedIds)[size_t(signId)]);
}

Plan JobPlanner::plan(const PlanInput& input) const
{
    Plan plan;
    plan.input = input;
    JobRequest request;
    request.job = input.job;
    request.signId = input.signId;
    request.verify = input.verify;
    request.saveFormats = input.saveFormats;
    request.by = input.by;
    QString refusal = RequestCheck::idRefusal(input.signId);
    // serves() is also false for an ID out of range, so the range refusal is asked for first and
    // keeps its own wording.
    if (refusal.isEmpty() && !serves(input.signId))
        refusal = QStringLiteral("Sign ID %1 is not served by this gateway").arg(input.signId);
    if (refusal.isEmpty()) {
        switch (input.job) {
        case SignJob::sjSendValues:
            refusal = planValues(input, request, plan);
            break;
        case SignJob::sjDownloadFormats:
            refusal = planFormats(input, request);
            break;
        case SignJob::sjSendDimming:
            request.dimming = input.dimming;
            break;
        case SignJob::sjUploadSystemData:
        case SignJob::sjStartSelfTest:
            break;
        }
    }
    if (refusal.isEmpty())
        refusal = RequestCheck::refusal(request);
    // A refused plan drops the forced breaches and notes gathered from earlier lines, since
    // nothing goes out. It keeps unfitLine and the input, so that the same values can be planned
    // again against other formats.
    if (!refusal.isEmpty()) {
        plan.refusal = refusal;
        plan.forced.clear();
        plan.notes.clear();
        return plan;
    }
    request.forcedGuards = plan.forced;
    request.notes = plan.notes;
    plan.request = request;
    return plan;
}

FormatChoice JobPlanner::formatFor(int signId, int displayLine) const
{
    FormatChoice choice;
    if (m_context.memory)
        choice.known = m_context.memory->format(m_context.line, signId, displayLine);
    // A remembered format wins over ZARN.INI's. With nothing remembered, a line number outside
    // 1..6 leaves the format empty instead of indexing past the array.
    if (choice.known)
        choice.format = choice.known->text;
    else if (displayLine >= 1 && displayLine <= kLineCount)
        choice.format = m_context.iniFormats[displayLine - 1];
    return choice;
}

FormatChoice JobPlanner::formatFor(const PlanInput& input, int displayLine) const
{
    // Formats fetched a moment ago override both the memory and ZARN.INI; the true below marks
    // that origin for the refusal's words.
    if (!input.signFormats || displayLine < 1 || displayLine > kLineCount)
        return formatFor(input.signId, displayLine);
    return {(*input.signFormats)[displayLine - 1], std::nullopt, true};
}

QString JobPlanner::planValues(const PlanInput& input, JobRequest& request, Plan& plan) const
{
    // isEmpty() is false for a guard file with errors, so such a file counts as guarded and
    // refuses the send here, before force is looked at.
    const bool guarded = m_context.guards && !m_context.guards->isEmpty();
    if (guarded && !m_context.guards->errors().isEmpty())
        return guardFileRefusal(m_context.guards->errors());
    for (int n = 1; n <= kLineCount; ++n) {
        if (!input.values[n - 1])
            continue;
        QString fitted;
        bool unfit = false;
        // unfit is set only when the format fit itself fails, so a brace or an overlong text
        // leaves unfitLine at 0.
        if (const QString refusal = valueRefusal(input, n, *input.values[n - 1], &fitted, &unfit);
            !refusal.isEmpty()) {
            plan.unfitLine = unfit ? n : 0;
            return refusal;
        }
        if (guarded) {
            // The guards judge the fitted text, which is what goes out, and not the text as typed.
            const QString breach = guardBreach(input.signId, n, fitted, plan);
            if (!breach.isEmpty() && !input.force)
                return breach;
            if (!breach.isEmpty())
                plan.forced << breach;
        }
        request.values[n - 1] = fitted;
        if (!input.raw)
            request.fittedFormats[n - 1] = formatFor(input, n).format;
    }
    return {};
}

// The guards' refusal of a fitted value. After a forced send the change is
// measured from what the sign showed before it when the value puts that back,
// so undoing a forced typo needs no second force; any other value is measured
// from the forced one, and its refusal says how to undo.
QString JobPlanner::guardBreach(int signId, int displayLine, const QString& fitted, Plan& plan) const
{
    std::optional<SignMemory::Remembered> shown =
        m_context.memory ? m_context.memory->value(m_context.line, signId, displayLine) : std::nullopt;
    const std::optional<QString> before = shown ? shown->beforeForced : std::nullopt;
    // Taken before shown->text may be replaced below, so that the messages still name the forced
    // value.
    const QString forced = shown ? shown->text.trimmed() : QString();
    const std::optional<double> number = Guards::numberIn(fitted);
    const bool changeGuarded =
        m_context.guards->guardFor(m_context.site, signId, displayLine).maxChange.has_value();
    // If 1234.5 was forced over 123.45, entering 123.45 equals before as a number, and the check
    // then measures from 123.45, a change of zero; minimum and maximum still apply. The test on
    // number is needed because two texts without a number would compare equal as empty optionals.
    const bool undoes = changeGuarded && before && number && Guards::numberIn(*before) == number;
    if (undoes)
        shown->text = *before;
    QString breach = m_context.guards->check(m_context.site, signId, displayLine, fitted, shown);
    if (undoes && breach.isEmpty())
        plan.notes << QStringLiteral(
                          "line %1: %2 puts back what the sign showed before the forced %3, so the "
                          "change guard lets it pass")
                          .arg(displayLine)
                          .arg(fitted.trimmed(), forced);
    else if (changeGuarded && before && !undoes && !breach.isEmpty())
        breach += QStringLiteral("; %1 was sent forced, and %2, what the sign showed before it, passes the "
                                 "change guard")
                      .arg(forced, before->trimmed());
    return breach;
}

// A value is checked as typed first: a brace or a control character is named
// before any other refusal could show the raw text.
QString JobPlanner::valueRefusal(const PlanInput& input, int displayLine, const QString& value,
                                 QString* fitted, bool* unfit) const
{
    if (const QString unfit = ValueCheck::refusal(displayLine, value); !unfit.isEmpty())
        return unfit;
    // A text of 64 characters passes; one of 65 is refused, with just its first 16 quoted.
    if (value.size() > kMaxValueLength)
        return QStringLiteral("line %1: \"%2\" is longer than %3 characters")
            .arg(displayLine)
            .arg(value.left(16) + QStringLiteral("..."))
            .arg(kMaxValueLength);
    // A raw value skips the fit, but it has passed the two checks above and still meets the guards
    // in planValues().
    if (input.raw) {
        *fitted = value;
        return {};
    }
    const FormatChoice choice = formatFor(input, displayLine);
    const ValueFit::Result fit = ValueFit::fit(displayLine, value, choice.format);
    if (!fit.text) {
        *unfit = true;
        return choice.fromIni()
                   ? fit.refusal + QStringLiteral(" (format from ZARN.INI; the sign's own is not known)")
                   : fit.refusal + QStringLiteral(" (%1)").arg(formatOrigin(choice));
    }
    *fitted = *fit.text;
    return {};
}

QString JobPlanner::planFormats(const PlanInput& input, JobRequest& request) const
{
    for (int n = 1; n <= kLineCount; ++n) {
        const std::optional<QString>& given = input.formats[n - 1];
        // A given format carries no origin, which is why origin stays empty for it below. The
        // lookup goes by Sign ID and line, so input.signFormats plays no part in a formats job.
        const FormatChoice choice = given ? FormatChoice{*given, std::nullopt} : formatFor(input.signId, n);
        try {
            CheckDisplayFormat(choice.format);
        } catch (const EMaskError&) {
            const QString origin = given ? QString() : QStringLiteral(" (%1)").arg(formatOrigin(choice));
            // The format and its origin go into one arg() call, so that a "%3" inside the quoted
            // format is not taken for a placeholder.
            return QStringLiteral("line %1: \"%2\" is not a Display format (8, 9, 1, . and blanks)%3")
                .arg(n)
                .arg(TextEscape::text(choice.format), origin);
        }
        // What the sign gets is what the console's fields would carry: the format
        // through its edit mask and back, so blanks drop out.
        request.formats[n - 1] = EditMaskToFormat(FormatToEditMask(choice.format));
    }
    return {};
}
