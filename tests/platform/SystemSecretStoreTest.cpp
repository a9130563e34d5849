/*
 * Checks that the system secret store falls back to one that keeps nothing when no session bus can
 * be reached.
 */
#include <cstdlib>

#include <gtest/gtest.h>

#include "platform/SecretStore.h"
#include "platform/linux/NullSecretStore.h"

namespace {

TEST(SystemSecretStore, FallsBackToNullStoreWithoutSessionBus) {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/quorix-test-bus", 1);
    // The bus address has to be set before this call.
    auto store = platform::makeSystemSecretStore();
    ASSERT_NE(dynamic_cast<platform::NullSecretStore*>(store.get()), nullptr);

    EXPECT_FALSE(store->hasGeneric("com.quor.remote.auth", "team-secret"));
    auto read = store->loadGeneric("com.quor.remote.auth", "team-secret");
    EXPECT_FALSE(read.data);
    EXPECT_EQ(read.status, platform::SecretStore::kItemNotFound);
    // Neither call returns anything to check; they only have to come back without throwing.
    store->addInternetPassword({"host", 5900, "vnc ", "me", "label", "pw"});
    store->deleteGeneric("a", "b");
}

}  // namespace
