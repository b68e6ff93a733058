#pragma once

#include <QLatin1String>
#include <QString>

#include <functional>

namespace lumo {

// The usage-analytics client. Each event is (category, event, label); it is
// posted as form fields to the endpoint in the AnalyticsEndpoint setting,
// which is empty by default: then nothing leaves the machine.
//
// Events leave the machine: never put a secret (credential, token, cookie,
// key-server value) or a user's file content into one. Host kinds, outcomes,
// image types and short error texts are what events carry.
class GA
{
public:
    struct Event
    {
        QString category;
        QString event;
        QString label;
        QString clientId; // empty before start()
        bool operator==(const Event &) const = default;
    };

    // Label for an event that has nothing more specific to say.
    static constexpr QLatin1String defaultLabel {"default"};
    // Labels for a switch turned on and turned off.
    static constexpr QLatin1String onLabel {"on"};
    static constexpr QLatin1String offLabel {"off"};

    // Names the user-defaults key that holds the user's identifier (a UUID
    // text), sent with every later event as the client id.
    static void setUserIdKey(const QString &key);

    // The page that events are reported for, sent with each event as "page".
    static void setPageAddress(const QString &address);
    // How often, in seconds, the client reports that the program is in use; kept
    // for the endpoint, which reads it from each event as "interval".
    static void setTimeInterval(double seconds);
    // The closing call at quit: events sent after it stay on the machine.
    static void close();

    // Fire and forget, from any thread: returns at once; a failed delivery is
    // not reported.
    static void sendEvent(const QString &category, const QString &event = {}, const QString &label = {});

    // For tests: sees every event, on the sending thread, whether or not it
    // goes out. An empty function removes the sink.
    static void setTestSink(std::function<void(const Event &)> sink);
};

} // namespace lumo
