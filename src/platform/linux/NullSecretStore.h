#pragma once

#include "platform/SecretStore.h"

namespace platform {

// Stands in where no Secret Service runs: every item is missing and writes are dropped.
class NullSecretStore final : public SecretStore {
public:
    bool hasGeneric(const QString&, const QString&) override { return false; }
    LoadResult loadGeneric(const QString&, const QString&) override {
        return {std::nullopt, kItemNotFound};
    }
    void deleteGeneric(const QString&, const QString&) override {}
    void deleteInternetPasswords(const QString&, int, const QString&, const QString&) override {}
    void addInternetPassword(const InternetPassword&) override {}
};

}  // namespace platform
