#pragma once

#include <functional>

namespace lumo {

// Runs fn on the main thread's event loop. Calls posted from any thread run in
// the order they were posted; a call posted from the main thread runs on a
// later turn of the loop, never inside postToMain itself.
void postToMain(std::function<void()> fn);

// True when called on the thread of the application object.
bool isMainThread();

} // namespace lumo
