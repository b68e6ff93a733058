#include "app/SingleInstance.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>
#include <QStandardPaths>
#include <QThread>
#include <QTimer>
#include <QtEndian>

#include <sys/socket.h>
#include <unistd.h>

namespace lumo {

namespace {

// A request is a 4-byte big-endian length and that many bytes; the answer is one byte.
constexpr qsizetype headerSize = 4;
constexpr quint32 maxRequestSize = 1 << 20;
constexpr char acceptedReply = '\x01';
// How long the running copy waits for a peer to send its whole request.
constexpr int peerTimeoutMs = 10000;
// Pause between attempts while another copy is starting or ending.
constexpr unsigned long retryPauseMs = 20;

const char bufferProperty[] = "lumoRequestBuffer";

QByteArray frameOf(const LaunchRequest &request)
{
    const QByteArray payload = request.encode();
    QByteArray frame(headerSize, Qt::Uninitialized);
    qToBigEndian(quint32(payload.size()), frame.data());
    return frame + payload;
}

// The runtime directory is private to the user already; the peer check keeps
// that true when the directory is not (a fallback under /tmp).
bool peerIsSameUser(const QLocalSocket *socket)
{
    ucred credentials {};
    socklen_t length = sizeof credentials;
    if (getsockopt(int(socket->socketDescriptor()), SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0)
        return false;
    return credentials.uid == geteuid();
}

} // namespace

SingleInstance::SingleInstance(const QString &directory, const QString &name, QObject *parent)
    : QObject(parent)
    , m_socketPath(QDir(directory).filePath(name + QStringLiteral(".socket")))
    , m_lockPath(QDir(directory).filePath(name + QStringLiteral(".lock")))
    , m_lock(m_lockPath)
{
    // The running copy holds the lock for its whole run: only a holder that no
    // longer exists makes the lock stale, never its age.
    m_lock.setStaleLockTime(0);
}

SingleInstance::~SingleInstance()
{
    stopListening();
    if (m_lock.isLocked())
        m_lock.unlock();
}

QString SingleInstance::defaultDirectory()
{
    return QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
}

SingleInstance::Claim SingleInstance::claim(const LaunchRequest &request, int timeoutMs, QString *error)
{
    const QByteArray frame = frameOf(request);
    const QDeadlineTimer deadline(timeoutMs);
    QDir().mkpath(QFileInfo(m_lockPath).absolutePath());
    for (;;) {
        if (m_lock.tryLock(0))
            return Claim::Running;
        if (m_lock.error() != QLockFile::LockFailedError) {
            if (error)
                *error = QStringLiteral("cannot create the lock file %1").arg(m_lockPath);
            return Claim::Failed;
        }
        if (forward(frame, int(deadline.remainingTime())))
            return Claim::Forwarded;
        if (deadline.hasExpired()) {
            if (error)
                *error = QStringLiteral("the running copy of Lumo did not answer");
            return Claim::Failed;
        }
        // The holder is starting (not listening yet) or ending (no longer
        // listening, lock not yet released); both end soon.
        QThread::msleep(retryPauseMs);
    }
}

bool SingleInstance::forward(const QByteArray &frame, int timeoutMs)
{
    QLocalSocket socket;
    socket.connectToServer(m_socketPath);
    const QDeadlineTimer deadline(std::max(timeoutMs, 0));
    if (!socket.waitForConnected(int(deadline.remainingTime())))
        return false;
    socket.write(frame);
    while (socket.bytesToWrite() > 0)
        if (!socket.waitForBytesWritten(int(deadline.remainingTime())))
            return false;
    while (socket.bytesAvailable() < 1)
        if (!socket.waitForReadyRead(int(deadline.remainingTime())))
            return false;
    char reply = 0;
    return socket.getChar(&reply) && reply == acceptedReply;
}

bool SingleInstance::listen(QString *error)
{
    if (m_server)
        return true;
    if (!m_lock.isLocked()) {
        if (error)
            *error = QStringLiteral("not the running copy");
        return false;
    }
    auto *server = new QLocalServer(this);
    server->setSocketOptions(QLocalServer::UserAccessOption);
    // Holding the lock, a socket file that exists is one that a crashed copy left.
    QLocalServer::removeServer(m_socketPath);
    if (!server->listen(m_socketPath)) {
        if (error)
            *error = QStringLiteral("cannot listen on %1: %2").arg(m_socketPath, server->errorString());
        delete server;
        return false;
    }
    connect(server, &QLocalServer::newConnection, this, [this, server] {
        while (QLocalSocket *socket = server->nextPendingConnection())
            accept(socket);
    });
    m_server = server;
    return true;
}

void SingleInstance::stopListening()
{
    if (!m_server)
        return;
    m_server->close(); // removes the socket file
    delete m_server;
    m_server = nullptr;
}

bool SingleInstance::isListening() const
{
    return m_server && m_server->isListening();
}

void SingleInstance::accept(QLocalSocket *socket)
{
    connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    if (!peerIsSameUser(socket)) {
        socket->abort();
        socket->deleteLater();
        return;
    }
    // A peer that never completes its request is cut off; the timer lives
    // only as long as the connection, so an idle program has none.
    auto *timer = new QTimer(socket);
    timer->setSingleShot(true);
    connect(timer, &QTimer::timeout, socket, [socket] {
        socket->abort();
        socket->deleteLater();
    });
    timer->start(peerTimeoutMs);
    connect(socket, &QLocalSocket::readyRead, this, [this, socket] { readFrom(socket); });
    readFrom(socket);
}

void SingleInstance::readFrom(QLocalSocket *socket)
{
    QByteArray buffer = socket->property(bufferProperty).toByteArray() + socket->readAll();
    socket->setProperty(bufferProperty, buffer);
    if (buffer.size() < headerSize)
        return;
    const quint32 size = qFromBigEndian<quint32>(buffer.constData());
    const auto refuse = [socket] {
        socket->abort();
        socket->deleteLater();
    };
    if (size > maxRequestSize || buffer.size() > headerSize + qsizetype(size))
        return refuse();
    if (buffer.size() < headerSize + qsizetype(size))
        return;
    const std::optional<LaunchRequest> request = LaunchRequest::decode(buffer.mid(headerSize));
    if (!request)
        return refuse();
    socket->setProperty(bufferProperty, QVariant());
    disconnect(socket, &QLocalSocket::readyRead, this, nullptr);
    Q_EMIT requestReceived(*request);
    socket->putChar(acceptedReply);
    socket->disconnectFromServer();
}

} // namespace lumo
