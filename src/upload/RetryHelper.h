#pragma once

#include <atomic>
#include <functional>
#include <mutex>

namespace lumo {

// Counts the retries of an upload and runs each after a wait that grows with
// the count: the n-th retry waits n × retryWaitSeconds.
//
// Shared by uploads on several threads: the counter is atomic, and an upload
// that starts resets it for every upload that shares the helper. Another
// upload may take the last attempt between a caller's look at retryTimes and
// its call, so callers that must report a failure use tryRetry().
class RetryHelper
{
public:
    // How a wait is carried out: run closure once, no earlier than `seconds`
    // from now. The default is Utilities::delay (the closure runs on the main
    // thread).
    using Wait = std::function<void(double seconds, std::function<void()> closure)>;

    RetryHelper(int maxRetryTimes, int retryTimes, int retryWaitSeconds);

    RetryHelper(const RetryHelper &) = delete;
    RetryHelper &operator=(const RetryHelper &) = delete;

    std::atomic<int> maxRetryTimes;
    std::atomic<int> retryTimes;
    std::atomic<int> retryWaitSeconds;

    // Runs closure once after the wait of the next attempt, or does nothing
    // (the closure is dropped) when the attempts are used up.
    void retry(std::function<void()> closure);
    // The same, telling whether an attempt was taken: false means the closure
    // was dropped and the caller has to end its upload itself.
    [[nodiscard]] bool tryRetry(std::function<void()> closure);

    // Replaces how waits are carried out; an empty function restores the
    // default. Tests record the waits and shorten them this way.
    void setWait(Wait wait);
    // A wait that lasts `unitSeconds` for each second asked, through
    // Utilities::delay (tests: scaledWait(0.001) makes 2 s last 2 ms).
    static Wait scaledWait(double unitSeconds);

private:
    std::mutex m_waitMutex;
    Wait m_wait;
};

// The retry counter of the Weibo, Amazon S3 and Aliyun OSS uploaders: three
// retries, 2-second step. Made on first use, never released.
RetryHelper &sharedUploadRetry();

} // namespace lumo
