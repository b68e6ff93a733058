#include "platform/CredentialStore.h"

namespace lumo {

namespace {

std::mutex sharedMutex;
std::shared_ptr<CredentialStore> sharedOverride;

} // namespace

CredentialStore &CredentialStore::shared()
{
    // Never destroyed: a store used by a thread that outlives main() must not
    // disappear under it.
    static auto *secretService = new SecretServiceCredentialStore;
    std::lock_guard lock(sharedMutex);
    if (sharedOverride)
        return *sharedOverride;
    return *secretService;
}

void CredentialStore::setShared(std::shared_ptr<CredentialStore> store)
{
    std::lock_guard lock(sharedMutex);
    sharedOverride = std::move(store);
}

} // namespace lumo
