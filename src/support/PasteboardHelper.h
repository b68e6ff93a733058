#pragma once

#include "platform/NamedPasteboard.h"

#include <QString>

#include <functional>
#include <memory>

namespace lumo {

// Watches one named pasteboard and calls each observer once for every change
// of its contents, the program's own writes included, on the main thread,
// in the order of the changes. A change is never skipped because the next one
// came quickly: the pasteboard handed to the observer shows the contents of
// the change being delivered (its writes go to the real pasteboard).
//
// Only changes made after the first observer was added are delivered; the
// store keeps them for this helper until it has read them (within the
// store's limits; see FileNamedPasteboard). addObserver and removeObserver
// are called on the main thread.
class PasteboardHelper
{
public:
    using Handler = std::function<void(NamedPasteboard &)>;

    explicit PasteboardHelper(const QString &pasteboardName);
    ~PasteboardHelper();
    PasteboardHelper(const PasteboardHelper &) = delete;
    PasteboardHelper &operator=(const PasteboardHelper &) = delete;

    // One observer per key; adding under a key that is taken replaces it.
    void addObserver(int key, Handler handler);
    void removeObserver(int key);
    // Empties the pasteboard (a change that the observers see).
    void clear();
    // The watched pasteboard, for reading and for writeObjects (any thread).
    NamedPasteboard &pasteboard();

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};

} // namespace lumo
