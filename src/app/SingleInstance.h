#pragma once

#include "app/LaunchRequest.h"

#include <QLockFile>
#include <QObject>
#include <QString>

class QLocalServer;
class QLocalSocket;

namespace lumo {

// Keeps one running copy of the program per user. The running copy holds a
// lock file and listens on a local socket beside it, both in the user's
// runtime directory (mode 0700). Another start hands its request over that
// socket and ends; the running copy acknowledges a request only after it has
// taken it, so nothing handed over is dropped. A lock or socket left behind
// by a copy that crashed or was killed is taken over by the next start.
class SingleInstance : public QObject
{
    Q_OBJECT

public:
    enum class Claim {
        Running, // this process is the running copy now
        Forwarded, // the running copy took the request
        Failed,
    };

    // directory: where the lock and the socket live; name: their base name.
    SingleInstance(const QString &directory, const QString &name, QObject *parent = nullptr);
    ~SingleInstance() override;

    // $XDG_RUNTIME_DIR (Qt's fallback when it is unset or unusable).
    static QString defaultDirectory();

    // Becomes the running copy, or hands request to it. Blocks for at most
    // timeoutMs while a copy that is starting (or ending) is neither
    // listening nor gone. Needs no event loop.
    Claim claim(const LaunchRequest &request, int timeoutMs, QString *error);

    // The running copy starts taking requests (after claim() gave Running).
    bool listen(QString *error);
    // No more requests from now on; a start that comes later waits for the
    // lock and becomes the next running copy.
    void stopListening();
    bool isListening() const;

    QString socketPath() const { return m_socketPath; }
    QString lockPath() const { return m_lockPath; }

Q_SIGNALS:
    // On the thread of this object, once per request that was taken.
    void requestReceived(const LaunchRequest &request);

private:
    // One attempt to hand the request over; false when no running copy took it.
    bool forward(const QByteArray &frame, int timeoutMs);
    void accept(QLocalSocket *socket);
    void readFrom(QLocalSocket *socket);

    QString m_socketPath;
    QString m_lockPath;
    QLockFile m_lock;
    QLocalServer *m_server = nullptr;
};

} // namespace lumo
