/*
 * Keeps, for each line and Sign ID, the value and format last known on the display lines, with
 * their source and time, and stores them as a JSON file. A finished job goes to remember(), which
 * has the sign's own reply or the texts sent recorded, one entry at a time, by rememberText().
 * This changes m_signs in memory alone; save() must follow for the file to have it. save() writes
 * through toJson(), and load() reads back through fromJson(), giving an empty memory and a warning
 * when a file is refused.
 */
#include "signmemory.h"

#include "durablefile.h"
#include "jobrequest.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

namespace {

constexpr char kMarker[] = "balo_sign_memory";
// fromJson() takes exactly this number, so raising it makes load() ignore the files written
// before.
constexpr int kVersion = 1;
// A remembered text is a field of the sign (eight characters) or a value as sent;
// anything much longer is not one of ours.
constexpr qsizetype kMaxTextLength = 64;

struct SourceName {
    SignMemory::Source source;
    const char* name;
};
// Read in both directions, by sourceName() for writing and sourceFromName() for reading. The names
// stand in saved files: with one renamed here, a file holding the old name is refused whole.
constexpr std::array<SourceName, 4> kSourceNames = {{
    {SignMemory::Source::Fetch, "fetch"},
    {SignMemory::Source::Verify, "verify"},
    {SignMemory::Source::Send, "send"},
    {SignMemory::Source::Formats, "formats"},
}};

using Lines = std::array<std::optional<SignMemory::Remembered>, kLineCount>;

// The display lines a forced send went past their guards on: each guard's
// refusal names its line first ("line 2: 19.99 is above ..."), as the planner
// words it.
QList<int> forcedLines(const QStringList& forcedGuards)
{
    static const QRegularExpression line(QStringLiteral("^line ([1-6]): "));
    QList<int> lines;
    for (const QString& guard : forcedGuards)
        if (const QRegularExpressionMatch match = line.match(guard); match.hasMatch())
            lines << match.captured(1).toInt();
    return lines;
}

QString systemError()
{
    // errno holds the last failure only until another call changes it, so this must be called
    // right after the one that failed.
    return QString::fromLocal8Bit(std::strerror(errno));
}

QJsonValue rememberedJson(const std::optional<SignMemory::Remembered>& remembered)
{
    if (!remembered)
        return QJsonValue::Null;
    // The time is turned into one with a fixed offset so that the text carries it, such as
    // "+02:00"; a local time would be written without an offset and read back as local wherever
    // the file is loaded.
    QJsonObject object{
        {"text", remembered->text},
        {"source", SignMemory::sourceName(remembered->source)},
        {"time",
         remembered->time.toOffsetFromUtc(remembered->time.offsetFromUtc()).toString(Qt::ISODateWithMs)}};
    if (remembered->beforeForced)
        object.insert("before_forced", *remembered->beforeForced);
    return object;
}

QJsonArray linesJson(const Lines& lines)
{
    // The position is the display line, so a line with nothing known still takes its place, as
    // null; linesFrom() insists on all six.
    QJsonArray array;
    for (const auto& line : lines)
        array.append(rememberedJson(line));
    return array;
}

// Reads one entry of a lines array; the reason in *error when it is not one.
std::optional<SignMemory::Remembered> rememberedFrom(const QJsonValue& value, const QString& where,
                                                     QString* error)
{
    const QJsonObject object = value.toObject();
    const QJsonValue text = object.value("text");
    if (!text.isString() || text.toString().size() > kMaxTextLength) {
        *error = QStringLiteral("%1: \"text\" must be a text of at most %2 characters")
                     .arg(where)
                     .arg(kMaxTextLength);
        return std::nullopt;
    }
    const std::optional<SignMemory::Source> source =
        SignMemory::sourceFromName(object.value("source").toString());
    if (!source) {
        *error = QStringLiteral("%1: \"source\" must be fetch, verify, send or formats").arg(where);
        return std::nullopt;
    }
    const QDateTime time = QDateTime::fromString(object.value("time").toString(), Qt::ISODateWithMs);
    if (!time.isValid()) {
        *error = QStringLiteral("%1: \"time\" must be an ISO 8601 time").arg(where);
        return std::nullopt;
    }
    SignMemory::Remembered remembered{text.toString(), *source, time, std::nullopt};
    // A missing key is fine, but an explicit null is refused like any other value that is not a
    // text.
    const QJsonValue before = object.value("before_forced"); // files from before it have none
    if (!before.isUndefined() && (!before.isString() || before.toString().size() > kMaxTextLength)) {
        *error = QStringLiteral("%1: \"before_forced\" must be a text of at most %2 characters")
                     .arg(where)
                     .arg(kMaxTextLength);
        return std::nullopt;
    }
    if (before.isString())
        remembered.beforeForced = before.toString();
    return remembered;
}

bool linesFrom(const QJsonValue& value, const QString& where, Lines* lines, QString* error)
{
    const QJsonArray array = value.toArray();
    if (!value.isArray() || array.size() != kLineCount) {
        *error = QStringLiteral("%1 must be an array of six entries").arg(where);
        return false;
    }
    for (int n = 0; n < kLineCount; ++n) {
        // Null leaves the entry empty, the counterpart of what rememberedJson() writes.
        if (array[n].isNull())
            continue;
        if (!array[n].isObject()) {
            *error = QStringLiteral("%1[%2] must be null or an object").arg(where).arg(n);
            return false;
        }
        (*lines)[n] = rememberedFrom(array[n], QStringLiteral("%1[%2]").arg(where).arg(n), error);
        if (!(*lines)[n])
            return false;
    }
    return true;
}

// "5" -> 5; the IDs are written as plain decimals.
std::optional<int> signIdFrom(const QString& key)
{
    bool ok = false;
    const int id = key.toInt(&ok);
    // Comparing with the number written back refuses "05" and "+5", which toInt() reads as 5;
    // otherwise two keys of one object could land on the same sign.
    if (!ok || id < 0 || id >= Protocol::kSignIdCount || key != QString::number(id))
        return std::nullopt;
    return id;
}

} // namespace

QString SignMemory::defaultPath()
{
    // An empty variable counts as one that is not set.
    QString state = qEnvironmentVariable("XDG_STATE_HOME");
    if (state.isEmpty())
        state = QDir::homePath() + QStringLiteral("/.local/state");
    return state + QStringLiteral("/balo/signs.json");
}

QString SignMemory::sourceName(Source source)
{
    for (const SourceName& entry : kSourceNames) {
        if (entry.source == source)
            return QString::fromLatin1(entry.name);
    }
    return {};
}

std::optional<SignMemory::Source> SignMemory::sourceFromName(const QString& name)
{
    for (const SourceName& entry : kSourceNames) {
        if (name == QLatin1String(entry.name))
            return entry.source;
    }
    return std::nullopt;
}

const SignMemory::Sign* SignMemory::sign(const QString& line, int signId) const
{
    // Looks the sign up without adding it, unlike signAt(). The result points into m_signs and is
    // null for a sign not known.
    const auto found = m_signs.find({line, signId});
    return found == m_signs.end() ? nullptr : &found->second;
}

std::optional<SignMemory::Remembered> SignMemory::value(const QString& line, int signId,
                                                        int displayLine) const
{
    const Sign* known = sign(line, signId);
    // An unknown sign and a display line outside 1 to 6 get the same answer as a line nothing is
    // known of.
    if (!known || displayLine < 1 || displayLine > kLineCount)
        return std::nullopt;
    return known->values[displayLine - 1];
}

std::optional<SignMemory::Remembered> SignMemory::format(const QString& line, int signId,
                                                         int displayLine) const
{
    const Sign* known = sign(line, signId);
    if (!known || displayLine < 1 || displayLine > kLineCount)
        return std::nullopt;
    return known->formats[displayLine - 1];
}

SignMemory::Sign& SignMemory::signAt(const QString& line, int signId)
{
    // Adds an empty sign when there is none yet, so even asking for state() gives the sign an
    // entry that toJson() writes out.
    return m_signs[{line, signId}];
}

QList<int> SignMemory::signIds(const QString& line) const
{
    QList<int> ids;
    for (const auto& [key, known] : m_signs) {
        if (key.first == line)
            ids << key.second;
    }
    return ids;
}

SignState& SignMemory::state(const QString& line, int signId)
{
    return signAt(line, signId).state;
}

void SignMemory::remember(const QString& line, const JobRequest& request, const JobOutcome& outcome,
                          const QDateTime& time)
{
    // What the lines that a forced send went past their guards on showed before it.
    std::array<std::optional<QString>, kLineCount> before;
    // This has to run before rememberOutcome(), which overwrites the very texts collected here. A
    // failed send collects nothing.
    if (outcome.ok && request.job == SignJob::sjSendValues) {
        for (int n : forcedLines(request.forcedGuards)) {
            // When the text shown was itself forced, the one from before that is kept: 1.899
            // forced to 9.999 and then to 8.888 still has 1.899 as the text before.
            if (const std::optional<Remembered> shown = value(line, request.signId, n))
                before[n - 1] = shown->beforeForced.value_or(shown->text);
        }
    }
    rememberOutcome(line, request, outcome, time);
    for (int n = 1; n <= kLineCount; ++n) {
        std::optional<Remembered>& now = signAt(line, request.signId).values[n - 1];
        // Set after the outcome is recorded, because rememberText() replaces the whole entry.
        // Lines without a guard keep what rememberText() gave them.
        if (before[n - 1] && now)
            now->beforeForced = before[n - 1];
    }
}

void SignMemory::rememberOutcome(const QString& line, const JobRequest& request, const JobOutcome& outcome,
                                 const QDateTime& time)
{
    // A verify's reply (or a read-back's) is what the sign shows after the job,
    // whether it matched or not.
    const bool readAfter = outcome.confirmed.has_value() || outcome.verified.has_value();
    // A reply is recorded even when the job did not succeed, since it tells what the sign shows
    // all the same.
    if (outcome.systemData)
        rememberReply(line, request.signId, *outcome.systemData, readAfter ? Source::Verify : Source::Fetch,
                      time);
    // After a read-back the texts sent are not recorded, so they cannot replace what the sign
    // reported. A job that failed without a reply changes no texts.
    if (!outcome.ok || readAfter)
        return;
    for (int n = 1; n <= kLineCount; ++n) {
        // A send may leave lines out, and those keep their entry; a formats job writes all six.
        if (request.job == SignJob::sjSendValues && request.values[n - 1])
            rememberText(line, request.signId, false, n, *request.values[n - 1], Source::Send, time);
        if (request.job == SignJob::sjDownloadFormats)
            rememberText(line, request.signId, true, n, request.formats[n - 1], Source::Formats, time);
    }
}

void SignMemory::rememberReply(const QString& line, int signId, const Protocol::SystemData& data,
                               Source source, const QDateTime& time)
{
    for (int n = 1; n <= kLineCount; ++n) {
        rememberText(line, signId, false, n, data.values[n - 1], source, time);
        rememberText(line, signId, true, n, data.formats[n - 1], source, time);
    }
}

void SignMemory::rememberText(const QString& line, int signId, bool isFormat, int displayLine,
                              const QString& text, Source source, const QDateTime& time)
{
    if (displayLine < 1 || displayLine > kLineCount)
        return;
    Sign& known = signAt(line, signId);
    // A reference, so the assignment at the end changes the sign's own entry.
    std::optional<Remembered>& entry = (isFormat ? known.formats : known.values)[displayLine - 1];
    // A read-back that finds the forced value still there keeps what came before it.
    std::optional<QString> beforeForced;
    // Blanks at the ends are ignored because a sign reports eight characters: "1.899" as sent
    // comes back as "1.899   " and is still the same value. Any other text drops the mark, as the
    // forced value is then gone.
    if (entry && entry->beforeForced && entry->text.trimmed() == text.trimmed())
        beforeForced = entry->beforeForced;
    // Source and time are renewed even when the text is the same, so an entry tells when it was
    // last confirmed or sent.
    entry = Remembered{text, source, time, beforeForced};
}

QJsonObject SignMemory::toJson() const
{
    QJsonObject lines;
    for (const auto& [key, known] : m_signs) {
        // toObject() gives a copy, empty for the first sign of a line, so the changed object has
        // to be put back into lines below. Without that the sign would be lost.
        QJsonObject signs = lines.value(key.first).toObject();
        QJsonObject sign{{"values", linesJson(known.values)}, {"formats", linesJson(known.formats)}};
        // A state equal to a new one is left out; fromJson() leaves the sign's state as it is when
        // the key is missing, so both ways agree.
        if (known.state != SignState())
            sign.insert("state", known.state.toJson());
        signs.insert(QString::number(key.second), sign);
        lines.insert(key.first, signs);
    }
    return QJsonObject{{kMarker, kVersion}, {"lines", lines}};
}

std::optional<SignMemory> SignMemory::fromJson(const QJsonObject& json, QString* error)
{
    // A marker that is missing or not a number reads as -1 and so fails the comparison as well.
    if (json.value(kMarker).toInt(-1) != kVersion) {
        *error = QStringLiteral("not a sign memory file (no \"%1\": %2)")
                     .arg(QLatin1String(kMarker))
                     .arg(kVersion);
        return std::nullopt;
    }
    if (!json.value("lines").isObject()) {
        *error = QStringLiteral("\"lines\" must be an object");
        return std::nullopt;
    }
    // Filled step by step but returned only at the end: the first bad entry gives up the whole
    // file, and nothing half read gets out.
    SignMemory memory;
    const QJsonObject lines = json.value("lines").toObject();
    for (auto line = lines.begin(); line != lines.end(); ++line) {
        if (!line.value().isObject()) {
            *error = QStringLiteral("lines.%1 must be an object").arg(line.key());
            return std::nullopt;
        }
        const QJsonObject signs = line.value().toObject();
        for (auto entry = signs.begin(); entry != signs.end(); ++entry) {
            // Names the place in messages, as in "lines.COM1.5.values[2]". The index counts from
            // 0, so this is the third display line.
            const QString where = QStringLiteral("lines.%1.%2").arg(line.key(), entry.key());
            const std::optional<int> id = signIdFrom(entry.key());
            if (!id || !entry.value().isObject()) {
                *error = QStringLiteral("%1: a Sign ID 0 to 99 with an object").arg(where);
                return std::nullopt;
            }
            Sign& known = memory.signAt(line.key(), *id);
            const QJsonObject object = entry.value().toObject();
            if (!linesFrom(object.value("values"), where + QStringLiteral(".values"), &known.values, error)
                || !linesFrom(object.value("formats"), where + QStringLiteral(".formats"), &known.formats,
                              error))
                return std::nullopt;
            if (object.contains("state")) {
                QString why;
                std::optional<SignState> state = SignState::fromJson(object.value("state").toObject(), &why);
                // toObject() turns anything that is not an object into an empty one, so the type
                // is checked here too, whatever fromJson() made of it.
                if (!state || !object.value("state").isObject()) {
                    *error = QStringLiteral("%1.state: %2")
                                 .arg(where, why.isEmpty() ? QStringLiteral("not an object") : why);
                    return std::nullopt;
                }
                known.state = *state;
            }
        }
    }
    return memory;
}

SignMemory::Loaded SignMemory::load(const QString& path)
{
    Loaded loaded;
    // Only the warning is set; the memory returned with it is still the empty one. A file that
    // does not exist is no fault and returns without a warning.
    auto refuse = [&loaded, &path](const QString& why) {
        loaded.warning = QStringLiteral("%1: %2; ignored").arg(path, why);
        return loaded;
    };
    QFile file(path);
    if (!file.exists())
        return loaded;
    if (!file.open(QIODevice::ReadOnly))
        return refuse(QStringLiteral("cannot be read: %1").arg(file.errorString()));
    if (file.size() > kMaxFileBytes)
        return refuse(QStringLiteral("larger than %1 bytes").arg(kMaxFileBytes));
    QJsonParseError parseError{};
    // The read has its own bound, as the file may have grown since its size was checked.
    const QJsonDocument document = QJsonDocument::fromJson(file.read(kMaxFileBytes + 1), &parseError);
    if (parseError.error != QJsonParseError::NoError)
        return refuse(QStringLiteral("not valid JSON (%1 at byte %2)")
                          .arg(parseError.errorString())
                          .arg(parseError.offset));
    if (!document.isObject())
        return refuse(QStringLiteral("not a sign memory file (not a JSON object)"));
    QString why;
    std::optional<SignMemory> memory = fromJson(document.object(), &why);
    if (!memory)
        return refuse(why);
    loaded.memory = std::move(*memory);
    return loaded;
}

bool SignMemory::save(const QString& path, QString* error) const
{
    const QString dir = QFileInfo(path).absolutePath();
    if (!QDir().mkpath(dir)) {
        *error = QStringLiteral("%1: cannot make the folder %2").arg(path, dir);
        return false;
    }
    // The temporary file lies in the target's own folder, so the rename stays within one file
    // system and replaces the old file in one step. mkostemp() writes the name it chose over the
    // X's, and rename and unlink below use it from here.
    QByteArray temporary = QFile::encodeName(path) + ".XXXXXX";
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC); // 0600: the user's alone
    if (fd < 0) {
        *error = QStringLiteral("%1: %2").arg(path, systemError());
        return false;
    }
    const QByteArray bytes = QJsonDocument(toJson()).toJson(QJsonDocument::Indented);
    // The contents must be on disk before the rename, or a crash could leave the final name on an
    // incomplete file. A failed write skips the fsync, so errno still tells of the write.
    const bool written = DurableFile::writeAll(fd, bytes) && ::fsync(fd) == 0;
    // Taken before close(), which may change errno. It means something only when written is false;
    // a failed rename has its own errno read below.
    const QString cause = systemError();
    ::close(fd);
    // On either failure the old file stays as it was, and the temporary one is removed after the
    // message is made, so that unlink() cannot change the cause.
    if (!written || ::rename(temporary.constData(), QFile::encodeName(path).constData()) != 0) {
        *error = QStringLiteral("%1: %2").arg(path, written ? systemError() : cause);
        ::unlink(temporary.constData());
        return false;
    }
    // The fsync above covers the file's contents, not the folder entry that the rename changed.
    DurableFile::syncDirectory(dir);
    return true;
}
