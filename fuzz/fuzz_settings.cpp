// LoadSettings over any ZARN.INI. A PORT or SPEED that is not a whole number
// raises EConvertError, which is expected; any other exception or a crash is a
// finding. A load that succeeds must leave the file alone, and saving what was
// loaded into that same file must load back as the same settings. The one save
// that may be refused is of a text holding bytes that could not be read (shown
// as U+FFFD): the INI service will not write that back in place of the bytes.

#include "fuzzsupport.h"
#include "exception.h"
#include "settings.h"

#include <algorithm>

namespace {

QByteArray contents(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        std::abort();
    return file.readAll();
}

// Texts the INI service cannot give back as they were read (quoted, or with
// a character that writing turns into a blank) are left out of the comparison.
void checkSameText(const QString& reloaded, const QString& loaded)
{
    if (fuzz::readsBackAsIs(loaded))
        FUZZ_CHECK(reloaded == loaded);
}

void checkSameSettings(const ConsoleSettings& reloaded, const ConsoleSettings& loaded)
{
    FUZZ_CHECK(reloaded.PortIndex == loaded.PortIndex);
    FUZZ_CHECK(reloaded.SpeedIndex == loaded.SpeedIndex);
    checkSameText(reloaded.PhoneNumber, loaded.PhoneNumber);
    for (int line = 0; line < kLineCount; ++line) {
        checkSameText(reloaded.Captions[line], loaded.Captions[line]);
        checkSameText(reloaded.Formats[line], loaded.Formats[line]);
    }
}

bool holdsUnreadableBytes(const ConsoleSettings& settings)
{
    QStringList texts = {settings.PhoneNumber};
    for (int line = 0; line < kLineCount; ++line)
        texts << settings.Captions[line] << settings.Formats[line];
    return std::any_of(texts.begin(), texts.end(),
                       [](const QString& text) { return text.contains(QChar::ReplacementCharacter); });
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    ConsoleSettings settings;
    settings.WindowsDirectory = fuzz::scratchDir();
    const QString path = settingsPath(settings);
    fuzz::writeFile(path, reinterpret_cast<const char*>(data), size);

    try {
        LoadSettings(settings);
    } catch (const EConvertError&) {
        return 0; // a hand-edited PORT or SPEED that is not a number
    }
    FUZZ_CHECK(contents(path) == QByteArray(reinterpret_cast<const char*>(data), qsizetype(size)));

    try {
        SaveSettings(settings);
    } catch (const ESaveError&) {
        FUZZ_CHECK(holdsUnreadableBytes(settings));
        FUZZ_CHECK(contents(path) == QByteArray(reinterpret_cast<const char*>(data), qsizetype(size)));
        return 0;
    }
    ConsoleSettings reloaded;
    reloaded.WindowsDirectory = settings.WindowsDirectory;
    LoadSettings(reloaded); // what we wrote ourselves must never fail to convert
    checkSameSettings(reloaded, settings);
    return 0;
}
