#pragma once

#include "model/Uploader.h"

#include <memory>

namespace lumo {

// Raises a progress value in fixed steps while a request is in flight, so the
// status icon moves even when the real progress reports are few or late.
//
// The timer, the value and the delegate live on the main thread: start and
// stop may be called from any thread; off the main thread they are handed to
// it in the order of the calls, so a stop always comes before the report that
// its caller queues after it. Each value reaches the delegate as one operation
// on the main thread, with the value current when that operation runs.
class ProgressSimulator
{
public:
    // Step added per tick, and seconds between ticks (0.05 and 0.4 unless given).
    explicit ProgressSimulator(double progressIncreaseInterval = 0.05, double progressTimerTimeInterval = 0.4);
    ~ProgressSimulator();

    ProgressSimulator(const ProgressSimulator &) = delete;
    ProgressSimulator &operator=(const ProgressSimulator &) = delete;

    // Ends a running timer, takes the delegate (none stays none), sets the
    // progress to 0 and starts ticking: the first step at once, then one per
    // interval until 1.0, where the timer ends.
    void startProgress(std::shared_ptr<UploadDelegate> delegate);
    // Ends the timer; the value and the delegate stay. A value already queued
    // is still delivered.
    void stopProgress();

    // One tick (the timer's action).
    void updateProgress();

    // Main thread only (tests).
    double progress() const;
    bool isRunning() const;

private:
    struct State;
    // Shared with the operations queued on the main thread, so none of them
    // outlives what it touches.
    std::shared_ptr<State> d;
};

// The one simulator of every uploader; made on first use, never released.
ProgressSimulator &sharedProgressSimulator();

} // namespace lumo
