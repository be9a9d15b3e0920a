/*
 * Prevents two instances from running at once with an advisory flock on a file in the user's
 * runtime folder. The constructor only works out the path. Acquire opens the file and takes a
 * non-blocking exclusive lock, keeping the descriptor in fd_ until the destructor closes it, which
 * releases the lock.
 */
#include "platform/desktop/SingleInstance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <QDir>
#include <QFile>
#include <QStandardPaths>

namespace tv {

namespace {

QString RuntimeDir() {
    // XDG_RUNTIME_DIR is used only when it is set and exists. Otherwise Qt's location is used, and
    // if that is empty then path_ stays empty and Acquire reports Unavailable.
    const QByteArray env = qgetenv("XDG_RUNTIME_DIR");
    if (!env.isEmpty() && QDir(QString::fromLocal8Bit(env)).exists())
        return QString::fromLocal8Bit(env);
    // Qt makes a private (0700) per-user folder under the temporary folder.
    return QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
}

}  // namespace

SingleInstanceLock::SingleInstanceLock(const QString& name) {
    const QString dir = RuntimeDir();
    if (!dir.isEmpty())
        path_ = dir + QLatin1Char('/') + name + QStringLiteral(".lock");
}

SingleInstanceLock::~SingleInstanceLock() {
    if (fd_ >= 0)
        ::close(fd_);
}

SingleInstanceLock::Result SingleInstanceLock::Acquire(QString* why) {
    // A repeated call by the holder succeeds without reopening the file.
    if (fd_ >= 0)
        return Result::Acquired;
    auto unavailable = [&](const QString& text) {
        if (why)
            *why = text;
        return Result::Unavailable;
    };
    if (path_.isEmpty())
        return unavailable(QStringLiteral("there is no runtime folder for the lock file"));
    const QByteArray p = QFile::encodeName(path_);
    // O_NOFOLLOW refuses a symbolic link at the path. O_CLOEXEC keeps started programs from
    // inheriting the descriptor and, with it, the lock.
    int fd = ::open(p.constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        return unavailable(QStringLiteral("cannot create the lock file %1: %2")
                               .arg(path_, QString::fromLocal8Bit(std::strerror(errno))));
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // errno is saved before close can change it. Only EWOULDBLOCK means that another process
        // holds the lock; any other error is Unavailable.
        const int e = errno;
        ::close(fd);
        if (e == EWOULDBLOCK)
            return Result::HeldByOther;
        return unavailable(QStringLiteral("cannot lock %1: %2")
                               .arg(path_, QString::fromLocal8Bit(std::strerror(e))));
    }
    fd_ = fd;
    return Result::Acquired;
}

}  // namespace tv
