#pragma once

#include <QString>
#include <exception>

// Base of every error our programs raise on purpose. It carries a message in
// the user's words; the default error report shows it with a full stop added.
class Exception : public std::exception {
public:
    explicit Exception(QString message) : m_message(std::move(message)), m_utf8(m_message.toUtf8()) { }
    const QString& message() const { return m_message; }
    const char* what() const noexcept override { return m_utf8.constData(); }

private:
    QString m_message;
    QByteArray m_utf8;
};

// A text that should have been a whole number (the settings file's PORT and SPEED).
class EConvertError : public Exception {
public:
    using Exception::Exception;
};

// The serial port, the modem or the dialer refused an operation.
class EPortError : public Exception {
public:
    using Exception::Exception;
};

// A file that could not be written; the message names the file and the cause.
class ESaveError : public Exception {
public:
    using Exception::Exception;
};
