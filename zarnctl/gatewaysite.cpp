#include "gatewaysite.h"

#include "optiontable.h"
#include "settings.h"
#include "signidlist.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>

#include <algorithm>

namespace {

const QByteArray kVariable = "ZARND_OPTIONS";
// An options file is a line or two; anything larger is not one.
constexpr qint64 kMaxConfBytes = 64 * 1024;

bool isBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\r';
}

// The rest of a "..." value, from just after the opening quote; false when it
// is not closed.
bool readDoubleQuoted(const QByteArray& text, qsizetype& at, QByteArray& value)
{
    while (at < text.size()) {
        const char c = text[at++];
        if (c == '"')
            return true;
        if (c != '\\' || at >= text.size()) {
            value += c;
            continue;
        }
        const char next = text[at++];
        if (next == '\n')
            continue; // the line goes on
        if (!QByteArrayView("\"\\`$").contains(next))
            value += '\\';
        value += next;
    }
    return false;
}

// One assignment's value, from just after its "=" to the end of its line (or
// beyond, in quotes or after a "\" that continues the line); at ends there.
// Blanks between the parts and after a quote are dropped; a quote opens a
// quoted part only where a part starts, and stands as itself inside an
// unquoted one, as systemd has it.
std::optional<QByteArray> readValue(const QByteArray& text, qsizetype& at)
{
    QByteArray value;
    qsizetype kept = 0;    // up to the last character that is not an unquoted blank
    bool unquoted = false; // inside an unquoted part, which runs to the line's end
    while (at < text.size() && text[at] != '\n') {
        const char c = text[at++];
        if (!unquoted && isBlank(c))
            continue;
        if (!unquoted && c == '\'') {
            const qsizetype close = text.indexOf('\'', at);
            if (close < 0)
                return std::nullopt;
            value += text.mid(at, close - at);
            at = close + 1;
        } else if (!unquoted && c == '"') {
            if (!readDoubleQuoted(text, at, value))
                return std::nullopt;
        } else if (c == '\\') {
            unquoted = true;
            if (at < text.size() && text[at] != '\n')
                value += text[at];
            ++at; // a line break after it continues the line
        } else {
            unquoted = true;
            value += c;
            if (isBlank(c))
                continue;
        }
        kept = value.size();
    }
    value.truncate(kept);
    return value;
}

// A path of the gateway's, which it reads with "/" as its working folder, under root.
QString rooted(const QString& root, const QString& path)
{
    return QDir::cleanPath(root + u'/' + path);
}

// One option of the gateway's that zarnctl needs; false with the reason when
// its value is not one the gateway would take.
bool apply(GatewaySite& site, const QString& name, const std::optional<QString>& value, QString* error)
{
    const auto needs = [&](const char* what) {
        if (value && !value->isEmpty())
            return true;
        *error = QStringLiteral("%1 needs %2").arg(name, QLatin1String(what));
        return false;
    };
    bool ok = false;
    if (name == u"--rs485") {
        site.rs485 = true;
    } else if (name == u"--dial") {
        site.dial = true;
        site.dialNumber = value.value_or(QString());
    } else if (name == u"--port") {
        const int port = value ? value->toInt(&ok) : 0;
        if (!ok || port < 1 || port > 4) {
            *error = QStringLiteral("--port takes 1 to 4, not \"%1\"").arg(value.value_or(QString()));
            return false;
        }
        site.port = port;
    } else if (name == u"--speed") {
        const qint32 speed = value ? value->toInt(&ok) : 0;
        if (!ok || std::find(BaudRates.begin(), BaudRates.end(), speed) == BaudRates.end()) {
            *error = QStringLiteral("--speed takes one of 150 .. 115200, not \"%1\"")
                         .arg(value.value_or(QString()));
            return false;
        }
        site.speed = speed;
    } else if (name == u"--ids") {
        const SignIdList::Result list = SignIdList::parse(value.value_or(QString()));
        if (list.ids.isEmpty()) {
            *error = QStringLiteral("--ids: %1").arg(list.refusal);
            return false;
        }
        site.servedIds.emplace();
        for (int id : list.ids)
            site.servedIds->set(size_t(id));
    } else if (name == u"--device") {
        if (!needs("a device"))
            return false;
        site.device = *value;
    } else if (name == u"--state-dir") {
        if (!needs("a directory"))
            return false;
        site.stateDir = rooted(site.root, *value);
    } else if (name == u"--guards") {
        if (!needs("a file"))
            return false;
        site.guardsFile = rooted(site.root, *value);
    } else if (name == u"--site") {
        if (!needs("a name"))
            return false;
        site.site = *value;
    }
    return true;
}

} // namespace

std::optional<QString> environmentFileValue(const QByteArray& text, const QString& variable, QString* error)
{
    std::optional<QString> found;
    qsizetype at = 0;
    while (at < text.size()) {
        while (at < text.size() && isBlank(text[at]))
            ++at;
        qsizetype lineEnd = text.indexOf('\n', at);
        if (lineEnd < 0)
            lineEnd = text.size();
        const qsizetype equals = text.indexOf('=', at);
        if (at < text.size() && text[at] != '#' && text[at] != ';' && equals >= 0 && equals < lineEnd) {
            const QByteArray key = text.mid(at, equals - at).trimmed();
            at = equals + 1;
            const std::optional<QByteArray> value = readValue(text, at);
            if (!value) {
                *error = QStringLiteral("%1 has a quote that is not closed").arg(QString::fromUtf8(key));
                return std::nullopt;
            }
            if (key == variable.toUtf8())
                found = QString::fromUtf8(*value);
            lineEnd = at;
        }
        at = lineEnd + 1;
    }
    return found;
}

QString GatewaySite::configHome() const
{
    return rooted(root, QStringLiteral("/etc"));
}

QString GatewaySite::stateHome() const
{
    return rooted(root, QStringLiteral("/var/lib/balo/zarnd-%1").arg(name));
}

std::optional<GatewaySite> GatewaySite::fromConf(const QString& name, const QString& root,
                                                 const QByteArray& text, QString* error)
{
    GatewaySite site;
    site.name = name;
    site.site = name; // the unit's instance, unless the options name another
    site.root = root;
    site.confFile = rooted(root, QStringLiteral("/etc/balo/zarnd-%1.conf").arg(name));
    site.stateDir = site.stateHome();
    site.guardsFile = rooted(root, QStringLiteral("/etc/balo/guards.conf"));
    QString why;
    const std::optional<QString> options = environmentFileValue(text, QString::fromLatin1(kVariable), &why);
    if (!why.isEmpty()) {
        *error = QStringLiteral("%1: %2").arg(site.confFile, why);
        return std::nullopt;
    }
    static const QRegularExpression blanks(QStringLiteral("\\s+"));
    site.options = options.value_or(QString()).split(blanks, Qt::SkipEmptyParts);
    // As zarnd reads them: "--name=VALUE", "--name VALUE", "--dial [NUMBER]";
    // the options zarnctl has no use for are passed over (zarnd checks those).
    const QStringList& words = site.options;
    for (qsizetype i = 0; i < words.size(); ++i) {
        if (!words[i].startsWith(u"--"))
            continue;
        auto [name, value] = splitOptionWord(words[i]);
        if (!value && i + 1 < words.size() && !words[i + 1].startsWith(name == u"--dial" ? u"-" : u"--"))
            value = words[++i];
        if (!apply(site, name, value, &why)) {
            *error = QStringLiteral("%1: %2").arg(site.confFile, why);
            return std::nullopt;
        }
    }
    return site;
}

std::optional<GatewaySite> GatewaySite::read(const QString& name, QString* error)
{
    QString root = qEnvironmentVariable("BALO_SITE_ROOT");
    while (root.endsWith(u'/'))
        root.chop(1);
    QFile file(rooted(root, QStringLiteral("/etc/balo/zarnd-%1.conf").arg(name)));
    if (!file.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("no gateway of site %1 here: %2 cannot be read (%3)")
                     .arg(name, file.fileName(), file.errorString());
        return std::nullopt;
    }
    const QByteArray text = file.read(kMaxConfBytes + 1);
    if (text.size() > kMaxConfBytes) {
        *error =
            QStringLiteral("%1 is larger than 64 KiB; a gateway's options file is not").arg(file.fileName());
        return std::nullopt;
    }
    return fromConf(name, root, text, error);
}
