#pragma once

#include <QString>

namespace tv {

// A per-user lock held for the life of the process: a second process that asks for the same
// name while the first one runs is refused. The kernel releases the lock when the holder ends,
// so a crashed instance never blocks the next start.
class SingleInstanceLock {
  public:
    explicit SingleInstanceLock(const QString& name);
    ~SingleInstanceLock();
    SingleInstanceLock(const SingleInstanceLock&) = delete;
    SingleInstanceLock& operator=(const SingleInstanceLock&) = delete;

    // True when this process now holds the lock; false when another process holds it.
    bool TryLock();
    // Where the lock file lives: the user's runtime folder.
    QString Path() const { return path_; }

  private:
    QString path_;
    int fd_ = -1;
};

}  // namespace tv
