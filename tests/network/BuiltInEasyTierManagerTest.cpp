#include <gtest/gtest.h>

#include "QtPrinters.h"
#include "network/BuiltInEasyTierManager.h"

using network::BuiltInEasyTierManager;

namespace {

// Expected values from Python's hashlib over the same labels.
TEST(MeshAddressPlan, OctetsComeFromTheFirstTwoDigestBytes) {
    struct Case {
        const char* slug;
        int a;
        int b;
    };
    const Case cases[] = {
        {"host-79", 1, 178},                                    // digest byte 0 is 0
        {"host-208", 250, 202},                                 // 249
        {"host-339", 1, 43},                                    // 250
        {"host-179", 6, 195},                                   // 255
        {"office-mac", 32, 106}, {"  Office-Mac \n", 32, 106},  // trimmed and lower-cased first
    };
    for (const Case& c : cases) {
        EXPECT_EQ(BuiltInEasyTierManager::octets(QString::fromUtf8(c.slug)), std::pair(c.a, c.b))
            << c.slug;
    }
    EXPECT_EQ(BuiltInEasyTierManager::mappedProxyIP(QStringLiteral("bridge-host")),
              QStringLiteral("10.145.54.196"));
    EXPECT_EQ(BuiltInEasyTierManager::nodeIP(QStringLiteral("Bridge-Host")),
              QStringLiteral("10.144.54.196"));
}

TEST(MeshAddressPlan, PassphraseDerivationsUseThePassphraseAsItIs) {
    EXPECT_EQ(BuiltInEasyTierManager::networkHash(QStringLiteral("team secret")),
              QStringLiteral("c45806679a63"));
    EXPECT_EQ(BuiltInEasyTierManager::networkHash(QStringLiteral("team secret ")),
              QStringLiteral("3be8f17f217f"));
    const auto credentials =
        BuiltInEasyTierManager::networkCredentials(QStringLiteral("team secret"));
    EXPECT_EQ(credentials.name, QStringLiteral("quorix-c45806679a63"));
    EXPECT_EQ(credentials.secret, QStringLiteral("f794016c149ac7f25f03b93d"));
}

}  // namespace
