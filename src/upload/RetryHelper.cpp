#include "upload/RetryHelper.h"

#include "support/Utilities.h"

namespace lumo {

RetryHelper::RetryHelper(int maxRetryTimes, int retryTimes, int retryWaitSeconds)
    : maxRetryTimes(maxRetryTimes)
    , retryTimes(retryTimes)
    , retryWaitSeconds(retryWaitSeconds)
{
}

void RetryHelper::retry(std::function<void()> closure)
{
    (void)tryRetry(std::move(closure));
}

bool RetryHelper::tryRetry(std::function<void()> closure)
{
    // One atomic step, so two failing uploads that share the counter never
    // take the same attempt or go past the limit together.
    int attempt = retryTimes.load();
    do {
        if (attempt >= maxRetryTimes.load())
            return false;
    } while (!retryTimes.compare_exchange_weak(attempt, attempt + 1));
    const double seconds = double(attempt + 1) * retryWaitSeconds.load();

    Wait wait;
    {
        std::lock_guard lock(m_waitMutex);
        wait = m_wait;
    }
    if (wait)
        wait(seconds, std::move(closure));
    else
        Utilities::delay(seconds, std::move(closure));
    return true;
}

void RetryHelper::setWait(Wait wait)
{
    std::lock_guard lock(m_waitMutex);
    m_wait = std::move(wait);
}

RetryHelper::Wait RetryHelper::scaledWait(double unitSeconds)
{
    return [unitSeconds](double seconds, std::function<void()> closure) {
        Utilities::delay(seconds * unitSeconds, std::move(closure));
    };
}

RetryHelper &sharedUploadRetry()
{
    static RetryHelper *retry = new RetryHelper(3, 0, 2); // never released
    return *retry;
}

} // namespace lumo
