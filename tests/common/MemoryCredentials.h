#pragma once

#include "MemoryCredentialStore.h"
#include "model/settings/CredentialStorage.h"
#include "platform/CredentialStore.h"

#include <memory>

namespace lumo::test {

// Installs a fresh in-memory credential store as the program's and forgets
// what the run had cached from the previous one.
inline std::shared_ptr<MemoryCredentialStore> installMemoryCredentialStore()
{
    auto store = std::make_shared<MemoryCredentialStore>();
    CredentialStore::setShared(store);
    credentials::clearCache();
    return store;
}

} // namespace lumo::test
