#pragma once

#include "clientkit/LumoImage.h"
#include "clientkit/LumoUploadResult.h"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace lumo {

// What a client program uses to upload through Lumo: it writes requests on
// the shared pasteboard and picks out of the later changes the answer that
// carries each request's identifier. Answers to other clients are passed
// over, and no answer is missed when several arrive in quick succession.
//
// Made, used and destroyed on the main thread; needs the application object
// and its event loop.
class LumoUploaderClient
{
public:
    using ResultHandler = std::function<void(std::optional<LumoUploadResult>)>;
    using VersionHandler = std::function<void(std::optional<int>)>;

    LumoUploaderClient();
    ~LumoUploaderClient();
    LumoUploaderClient(const LumoUploaderClient &) = delete;
    LumoUploaderClient &operator=(const LumoUploaderClient &) = delete;

    // Sends the request; the handler is called once, with the answer or with
    // none when the request could not be written or no answer came in time.
    void upload(const LumoImage &request, ResultHandler handler, std::chrono::milliseconds timeout);
    // Asks for Lumo's protocol version (Lumo::version()).
    void queryVersion(VersionHandler handler, std::chrono::milliseconds timeout);

    // The same, waiting for the answer in a local event loop.
    std::optional<LumoUploadResult> uploadAndWait(const LumoImage &request, std::chrono::milliseconds timeout);
    std::optional<int> queryVersionAndWait(std::chrono::milliseconds timeout);

private:
    struct Impl;
    std::shared_ptr<Impl> d;
};

} // namespace lumo
