// SPDX-License-Identifier: MIT
#pragma once

// Small helpers over the system's file calls, each of which copes with a call cut short by a signal
// (EINTR) and with a descriptor someone else left non-blocking (EAGAIN) in one place. They report
// a failure as the system does, through errno, and leave its wording to the caller.

#include <QByteArray>
#include <QByteArrayView>
#include <QtGlobal>

#include <sys/types.h>

namespace rq54::posix {

// Owns one open descriptor and closes it when it goes.
class FileDescriptor
{
public:
    FileDescriptor() noexcept = default;
    explicit FileDescriptor(int fd) noexcept : m_fd(fd) {}
    ~FileDescriptor() { reset(); }
    FileDescriptor(FileDescriptor &&other) noexcept : m_fd(other.release()) {}
    FileDescriptor &operator=(FileDescriptor &&other) noexcept
    {
        if (this != &other) {
            reset();
            m_fd = other.release();
        }
        return *this;
    }
    FileDescriptor(const FileDescriptor &) = delete;
    FileDescriptor &operator=(const FileDescriptor &) = delete;

    int get() const noexcept { return m_fd; }
    bool isOpen() const noexcept { return m_fd >= 0; }
    int release() noexcept
    {
        const int fd = m_fd;
        m_fd = -1;
        return fd;
    }
    void reset() noexcept;
    // Closes now and tells whether that went well (some file systems report a failed write only
    // here); errno tells why not.
    bool close() noexcept;

private:
    int m_fd = -1;
};

// A folder opened for use as the base of the *at() calls (O_PATH), path taken relative to at
// (AT_FDCWD, or a folder's descriptor) as the system resolves it. A path too long for one call is
// walked one part at a time, so that only the limits on each name and link apply. Not open, with
// errno set, where the system refuses.
FileDescriptor openFolder(int at, const QByteArray &path) noexcept;

// Where a file is or would be: its folder, open, and its name there. Working from the folder's
// descriptor, every step is the system's own, and no path grows past what the system takes.
struct Place
{
    FileDescriptor folder;
    QByteArray name;
};

// The place of path's last part, path taken relative to at (AT_FDCWD or a folder). False with
// errno set where the folder cannot be opened or the path names no file ("", "folder/": EISDIR
// for the latter).
bool placeOf(int at, const QByteArray &path, Place &place);

// Turns O_NONBLOCK off where it is on, so that the calls below may wait.
void clearNonBlocking(int fd) noexcept;

// Up to n bytes; 0 at the end, -1 (errno set) on a failure.
qsizetype readSome(int fd, char *buffer, qsizetype n) noexcept;
// All of bytes at the descriptor's position, or false (errno set; a write that made no progress
// without an error is ENOSPC, as the kernel means it).
bool writeAll(int fd, QByteArrayView bytes) noexcept;
// All of bytes at offset at, or false (errno set).
bool writeAllAt(int fd, QByteArrayView bytes, off_t at) noexcept;
// fdatasync, where a file system or device that cannot sync is no failure; false with errno set.
bool syncData(int fd) noexcept;

} // namespace rq54::posix
