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

    enum class Result {
        Acquired,     // this process holds the lock now
        HeldByOther,  // another running process holds it
        Unavailable,  // no lock could be made (the runtime folder is missing or not writable)
    };
    // Takes the lock; with Unavailable, *why (when given) says what went wrong.
    Result Acquire(QString* why = nullptr);
    // True when this process now holds the lock.
    bool TryLock() { return Acquire() == Result::Acquired; }
    // Where the lock file lives: the user's runtime folder.
    QString Path() const { return path_; }

  private:
    QString path_;
    int fd_ = -1;
};

}  // namespace tv
