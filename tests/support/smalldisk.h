#pragma once

#include <QString>
#include <QTemporaryDir>

#include <cerrno>
#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

// A small filesystem of the test's own (tmpfs, mounted in a temporary folder)
// that the test fills to its last block and frees again: a real full disk.
// Mounting needs CAP_SYS_ADMIN (root, as CI runs the tests); without it
// isMounted() is false and the test skips.
class SmallDisk {
public:
    explicit SmallDisk(int kibibytes = 256)
    {
        const QByteArray options = "size=" + QByteArray::number(kibibytes) + "k,mode=0700";
        m_mounted =
            m_dir.isValid()
            && ::mount("tmpfs", qPrintable(m_dir.path()), "tmpfs", MS_NOSUID | MS_NODEV, options.constData())
                   == 0;
    }
    ~SmallDisk()
    {
        if (m_mounted)
            ::umount2(qPrintable(m_dir.path()), MNT_DETACH);
    }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;

    bool isMounted() const { return m_mounted; }
    QString path() const { return m_dir.path(); }

    // Writes a filler file until the disk refuses even one more byte. Another
    // file may still grow into what is left of its own last block.
    bool fill()
    {
        const int fd = ::open(qPrintable(fillerPath()), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (fd < 0)
            return false;
        const QByteArray block(4096, 'x');
        for (qsizetype size : {block.size(), qsizetype(1)})
            while (::write(fd, block.constData(), size_t(size)) == size) { }
        const bool full = errno == ENOSPC;
        ::close(fd);
        return full;
    }
    void free() { ::unlink(qPrintable(fillerPath())); }

private:
    QString fillerPath() const { return m_dir.path() + "/filler"; }

    QTemporaryDir m_dir;
    bool m_mounted = false;
};
