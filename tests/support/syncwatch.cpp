/*
 * Puts its own rename(), fsync() and fdatasync() in front of the C library's and lists the
 * successful calls while a SyncWatch lives. Each wrapper calls the real function first; record()
 * then appends a line under g_mutex. The constructor empties the list and starts the recording,
 * the destructor stops it. List and flag belong to the whole process, so a second watch would
 * empty the first one's list.
 */
#include "syncwatch.h"

#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <mutex>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

std::atomic<bool> g_watching{false};
std::mutex g_mutex;
std::vector<std::string> g_calls;

void record(const char* what, const std::string& path)
{
    if (!g_watching.load())
        return;
    const std::lock_guard lock(g_mutex);
    g_calls.push_back(std::string(what) + ' ' + path);
}

std::string resolved(const std::string& path)
{
    char buffer[PATH_MAX];
    return ::realpath(path.c_str(), buffer) ? std::string(buffer) : path;
}

std::string folderOf(const char* path)
{
    const char* slash = std::strrchr(path, '/');
    if (!slash)
        return resolved(".");
    // For "/x" the slash is the first character, and cutting there would leave an empty path
    // instead of the root.
    return resolved(slash == path ? std::string("/") : std::string(path, size_t(slash - path)));
}

std::string pathOf(int fd)
{
    char buffer[PATH_MAX];
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t n = ::readlink(link.c_str(), buffer, sizeof buffer - 1);
    return n < 0 ? link : std::string(buffer, size_t(n));
}

template <typename Function> Function next(const char* name)
{
    // RTLD_NEXT looks past this object in the search order, so a wrapper does not find itself and
    // recurse.
    return reinterpret_cast<Function>(::dlsym(RTLD_NEXT, name));
}

} // namespace

extern "C" int rename(const char* from, const char* to) noexcept
{
    static const auto real = next<int (*)(const char*, const char*)>("rename");
    const int result = real(from, to);
    // Nothing runs after a failed call, so its errno reaches the caller untouched.
    if (result == 0)
        record("rename", folderOf(to));
    return result;
}

extern "C" int fsync(int fd)
{
    static const auto real = next<int (*)(int)>("fsync");
    const int result = real(fd);
    if (result == 0)
        record("sync", pathOf(fd));
    return result;
}

extern "C" int fdatasync(int fd)
{
    static const auto real = next<int (*)(int)>("fdatasync");
    const int result = real(fd);
    if (result == 0)
        record("sync", pathOf(fd));
    return result;
}

SyncWatch::SyncWatch()
{
    const std::lock_guard lock(g_mutex);
    g_calls.clear();
    g_watching = true;
}

SyncWatch::~SyncWatch()
{
    g_watching = false;
}

QStringList SyncWatch::calls() const
{
    const std::lock_guard lock(g_mutex);
    QStringList list;
    for (const std::string& call : g_calls)
        list << QString::fromStdString(call);
    return list;
}

QString SyncWatch::unsyncedRename() const
{
    const QStringList seen = calls();
    if (!seen.join('\n').contains(QLatin1String("rename ")))
        return QStringLiteral("no rename was made: ") + seen.join(QLatin1String(", "));
    for (qsizetype i = 0; i < seen.size(); ++i) {
        if (!seen[i].startsWith(QLatin1String("rename ")))
            continue;
        // mid(7) drops "rename ": for "rename /a/b" a later "sync /a/b" must follow.
        const QString sync = QStringLiteral("sync ") + seen[i].mid(7);
        if (!seen.mid(i + 1).contains(sync))
            return QStringLiteral("call %1 is not followed by a sync of its folder: %2")
                .arg(i + 1)
                .arg(seen.join(QLatin1String(", ")));
    }
    return {};
}
