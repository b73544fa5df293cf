// One stored secret text of the relay: the host token or the data key. It is the account's
// protected store interface (Delete, Get, Save); the manager is handed stores over the files
// beside config.json, tests an in-memory one.
#pragma once

#include "account/token_store.h"

namespace quobex::cloud {

using SecretStore = account::TokenStore;

}  // namespace quobex::cloud
