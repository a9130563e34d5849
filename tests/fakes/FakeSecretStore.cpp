/*
 * Keeps generic items, refused reads and internet passwords in containers behind one mutex, which
 * each method holds for its whole body. The test lays out items and refusals and inspects the
 * outcome without changing the counters, while the overridden store calls raise calls_. Only
 * loadGeneric consults the refusals, so a refused item can still be found by hasGeneric and
 * deleted.
 */
#include "FakeSecretStore.h"

void FakeSecretStore::putGeneric(const QString& service, const QString& account,
                                 const QByteArray& data) {
    std::lock_guard lock(mutex_);
    generic_[{service, account}] = data;
}

void FakeSecretStore::refuseReads(const QString& service, const QString& account, int32_t status) {
    std::lock_guard lock(mutex_);
    refused_[{service, account}] = status;
}

bool FakeSecretStore::containsGeneric(const QString& service, const QString& account) const {
    std::lock_guard lock(mutex_);
    return generic_.count({service, account}) > 0;
}

std::vector<platform::SecretStore::InternetPassword> FakeSecretStore::internetPasswords() const {
    std::lock_guard lock(mutex_);
    return internet_;
}

int FakeSecretStore::readCount() const {
    std::lock_guard lock(mutex_);
    return reads_;
}

int FakeSecretStore::callCount() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

bool FakeSecretStore::hasGeneric(const QString& service, const QString& account) {
    std::lock_guard lock(mutex_);
    ++calls_;
    return generic_.count({service, account}) > 0;
}

platform::SecretStore::LoadResult FakeSecretStore::loadGeneric(const QString& service,
                                                               const QString& account) {
    std::lock_guard lock(mutex_);
    ++calls_;
    ++reads_;
    // The refusal is looked up first, so it wins over a stored item and over a missing one alike.
    // The read has been counted by then.
    if (auto r = refused_.find({service, account}); r != refused_.end())
        return {std::nullopt, r->second};
    auto it = generic_.find({service, account});
    if (it == generic_.end())
        return {std::nullopt, kItemNotFound};
    return {it->second, kSuccess};
}

void FakeSecretStore::deleteGeneric(const QString& service, const QString& account) {
    std::lock_guard lock(mutex_);
    ++calls_;
    generic_.erase({service, account});
}

void FakeSecretStore::deleteInternetPasswords(const QString& server, int port,
                                              const QString& protocol, const QString& account) {
    std::lock_guard lock(mutex_);
    ++calls_;
    // All four fields must match. addInternetPassword accepts duplicates, so one call can remove
    // several entries, and no match leaves the list as it is.
    std::erase_if(internet_, [&](const InternetPassword& p) {
        return p.server == server && p.port == port && p.protocol == protocol &&
               p.account == account;
    });
}

void FakeSecretStore::addInternetPassword(const InternetPassword& item) {
    std::lock_guard lock(mutex_);
    ++calls_;
    internet_.push_back(item);
}
