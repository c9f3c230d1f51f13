#pragma once

#include <QString>

#include <exception>

namespace rq54 {

// A failure of loading, massaging or saving. It carries the text the user is shown, as it stands.
class CopyError : public std::exception
{
public:
    explicit CopyError(QString message) : m_message(std::move(message)), m_utf8(m_message.toUtf8()) {}

    const QString &message() const noexcept { return m_message; }
    const char *what() const noexcept override { return m_utf8.constData(); }

    static CopyError unableToOpen(const QString &path);
    static CopyError unableToCreate(const QString &path);
    static CopyError streamWrite();
    static CopyError streamRead();
    static CopyError outOfMemory();

private:
    QString m_message;
    QByteArray m_utf8;
};

} // namespace rq54
