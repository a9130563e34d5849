#pragma once

#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/SecretStore.h"

// A secret store in memory that records every call, for tests of its users.
class FakeSecretStore final : public platform::SecretStore {
public:
    using GenericKey = std::pair<QString, QString>;  // service, account

    // Items of older installations, as the test lays them out.
    void putGeneric(const QString& service, const QString& account, const QByteArray& data);
    // Reads of this item fail with the status (for example a dismissed prompt).
    void refuseReads(const QString& service, const QString& account, int32_t status);

    bool containsGeneric(const QString& service, const QString& account) const;
    std::vector<InternetPassword> internetPasswords() const;
    int readCount() const;  // loadGeneric calls
    int callCount() const;  // every call

    bool hasGeneric(const QString& service, const QString& account) override;
    LoadResult loadGeneric(const QString& service, const QString& account) override;
    void deleteGeneric(const QString& service, const QString& account) override;
    void deleteInternetPasswords(const QString& server, int port, const QString& protocol,
                                 const QString& account) override;
    void addInternetPassword(const InternetPassword& item) override;

private:
    mutable std::mutex mutex_;
    std::map<GenericKey, QByteArray> generic_;
    std::map<GenericKey, int32_t> refused_;
    std::vector<InternetPassword> internet_;
    int reads_ = 0;
    int calls_ = 0;
};
