#include "upload/ProgressSimulator.h"

#include "platform/MainQueue.h"

#include <QTimer>

#include <cmath>

namespace lumo {

struct ProgressSimulator::State : std::enable_shared_from_this<State>
{
    double step = 0.05;
    double intervalSeconds = 0.4;
    double progress = 0;
    std::unique_ptr<QTimer> timer; // while one runs
    std::shared_ptr<UploadDelegate> delegate;

    void start(std::shared_ptr<UploadDelegate> newDelegate)
    {
        stop();
        delegate = std::move(newDelegate);
        progress = 0;
        timer = std::make_unique<QTimer>();
        // Coarse: the ticks only animate an icon, so the system may bundle wake-ups.
        timer->setTimerType(Qt::CoarseTimer);
        timer->setInterval(int(std::lround(intervalSeconds * 1000)));
        QObject::connect(timer.get(), &QTimer::timeout, [this] { tick(); });
        timer->start();
        tick();
    }

    void stop()
    {
        if (!timer)
            return;
        timer->stop();
        // The timer may be the one whose timeout is running right now.
        timer.release()->deleteLater();
    }

    void tick()
    {
        progress += step;
        if (progress >= 1.0) {
            progress = 1.0;
            stop();
        }
        postToMain([self = shared_from_this()] {
            if (self->delegate)
                self->delegate->uploading(self->progress);
        });
    }
};

ProgressSimulator::ProgressSimulator(double progressIncreaseInterval, double progressTimerTimeInterval)
    : d(std::make_shared<State>())
{
    d->step = progressIncreaseInterval;
    d->intervalSeconds = progressTimerTimeInterval;
}

ProgressSimulator::~ProgressSimulator()
{
    // The timer belongs to the main thread; the state dies with the last queued operation.
    if (isMainThread())
        d->stop();
    else
        postToMain([state = d] { state->stop(); });
}

void ProgressSimulator::startProgress(std::shared_ptr<UploadDelegate> delegate)
{
    if (isMainThread())
        d->start(std::move(delegate));
    else
        postToMain([state = d, delegate = std::move(delegate)]() mutable { state->start(std::move(delegate)); });
}

void ProgressSimulator::stopProgress()
{
    if (isMainThread())
        d->stop();
    else
        postToMain([state = d] { state->stop(); });
}

void ProgressSimulator::updateProgress()
{
    if (isMainThread())
        d->tick();
    else
        postToMain([state = d] { state->tick(); });
}

double ProgressSimulator::progress() const
{
    return d->progress;
}

bool ProgressSimulator::isRunning() const
{
    return d->timer != nullptr;
}

ProgressSimulator &sharedProgressSimulator()
{
    static ProgressSimulator *simulator = new ProgressSimulator; // never released
    return *simulator;
}

} // namespace lumo
