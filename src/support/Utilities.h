#pragma once

#include <QHash>
#include <QString>

#include <functional>
#include <optional>

namespace lumo {

// Small services of the program's own utility framework.
class Utilities
{
public:
    // Runs closure once, on the main thread's event loop, no earlier than
    // `seconds` after the call (a negative or NaN delay counts as 0). Returns
    // at once and may be called from any thread; needs the application object.
    static void delay(double seconds, std::function<void()> closure);

    // Opens an address through the shared workspace; true when the desktop
    // took it. An empty or malformed address opens nothing.
    static bool openURL(const QString &address);
    // True for an absolute http or https address with a host: the only kind
    // that the program opens from outside data (a notification, a version file).
    static bool isValidHttpURL(const QString &address);
    // A query text ("a=1&b=2") as a dictionary, the values as written
    // (undecoded). A pair without "=" has an empty value; a later pair of the
    // same name wins; an empty text gives an empty dictionary.
    static QHash<QString, QString> parseDictFrom(const QString &query);

    // The size in bytes of the regular file at path (links followed); none
    // for no path, a missing file, or something that is not a regular file.
    static std::optional<quint64> getFileSize(const std::optional<QString> &path);

    // The program's version text ("1.0.0").
    static QString getAppVersion();
    // The operating system's version text: the distribution's version
    // ("12" on Debian 12), or the kernel's when the distribution names none.
    static QString getOSXVersion();
    // The build number, raised with every release build.
    static int getAppBuildNumber();

    // The login launcher of this installation: the program that an autostart
    // entry runs, found beside this program by the install layout.
    static QString autoLaunchHelperPath();
    // Starts the login launcher at login, or no longer, through the XDG
    // autostart entry $XDG_CONFIG_HOME/autostart/<helperIdentifier>.desktop.
    // True when the entry now is as asked: written (the launcher must be an
    // executable file), removed, or already absent. False when the identifier
    // is no plain file name or the file system refused.
    static bool setAutoLaunchHelperApp(const QString &helperIdentifier, bool enabled);
};

} // namespace lumo
