#pragma once

#include <QObject>

class QSocketNotifier;

namespace lumo {

// Turns SIGTERM and SIGINT into a signal on the main thread. The handler
// only writes a byte to a pipe (all a signal handler may safely do); the
// pipe's notifier delivers it through the event loop, so waiting costs no
// wake-ups.
class TerminationSignals : public QObject
{
    Q_OBJECT

public:
    // One instance per process; installs the handlers.
    explicit TerminationSignals(QObject *parent = nullptr);
    ~TerminationSignals() override;

Q_SIGNALS:
    // Once per signal received.
    void terminationRequested(int signalNumber);

private:
    void drain();
    QSocketNotifier *m_notifier = nullptr;
};

} // namespace lumo
