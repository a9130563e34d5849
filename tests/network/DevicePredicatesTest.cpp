/*
 * Checks the two predicates that decide whether a device can be streamed or reached by SSH. Each
 * case builds a device with at most one address field set and combines it with a passphrase and
 * the state of the built-in mesh. With one route at a time, a wrong answer points to the field
 * that was misjudged.
 */
#include "network/DevicePredicates.h"

#include <gtest/gtest.h>

using model::DeviceInfo;

namespace {

// Names the single address field to fill in. kNone leaves them all empty, while kEmptyMeshIp sets
// the mesh address to an empty string.
enum Field { kNone, kWebVncHost, kSshHost, kLanIp, kMeshIp, kEmptyMeshIp };

// The user is empty unless given; streaming does not need one, SSH does.
DeviceInfo deviceWith(Field field, const char* sshUser = "") {
    DeviceInfo device;
    device.slug = QStringLiteral("studio");
    device.sshUser = QString::fromUtf8(sshUser);
    const QString value = QStringLiteral("192.168.1.77");
    switch (field) {
        case kNone:
            break;
        case kWebVncHost:
            device.webVncHost = QStringLiteral("studio.example.net");
            break;
        case kSshHost:
            device.sshHost = QStringLiteral("ssh.studio.example.net");
            break;
        case kLanIp:
            device.lanIp = value;
            break;
        case kMeshIp:
            device.meshIp = QStringLiteral("100.90.1.2");
            break;
        case kEmptyMeshIp:
            // The optional then holds a value, but an empty one. A predicate that tested just for
            // presence would take it for an address.
            device.meshIp = QString();
            break;
    }
    return device;
}

struct Case {
    Field field;
    const char* secret;
    bool builtIn;
    bool expected;
};

TEST(DevicePredicates, CanStreamNeedsThePassphraseThenAnAddressOrTheBuiltInMesh) {
    // The passphrase is needed in every case. The built-in mesh replaces a missing address, as the
    // kNone rows show: false without it, true with it.
    const Case cases[] = {
        {kWebVncHost, "", true, false},  // no passphrase, whatever else
        {kLanIp, "", true, false},
        {kWebVncHost, "s3cret", false, true},
        {kLanIp, "s3cret", false, true},
        {kMeshIp, "s3cret", false, true},
        {kSshHost, "s3cret", false, false},  // an SSH host is no stream route
        {kEmptyMeshIp, "s3cret", false, false},
        {kNone, "s3cret", false, false},
        {kNone, "s3cret", true, true},
        {kEmptyMeshIp, "s3cret", true, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(network::canStream(deviceWith(c.field), QString::fromUtf8(c.secret), c.builtIn),
                  c.expected)
            << "field " << c.field << " secret '" << c.secret << "' built-in " << c.builtIn;
    }
}

TEST(DevicePredicates, CanSSHNeedsAUserThenAHostOrAddressOrTheBuiltInMeshWithAPassphrase) {
    // A direct route works with an empty passphrase; the mesh does not, so kNone with the mesh on
    // is false for "" and true for "s3cret".
    const Case cases[] = {
        {kSshHost, "", false, true},  // a direct host needs no passphrase
        {kLanIp, "", false, true},
        {kMeshIp, "", false, true},
        {kWebVncHost, "s3cret", false, false},  // a web bridge is no SSH route
        {kEmptyMeshIp, "s3cret", false, false},
        {kNone, "s3cret", false, false},
        {kNone, "", true, false},
        {kNone, "s3cret", true, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(
            network::canSSH(deviceWith(c.field, "alice"), QString::fromUtf8(c.secret), c.builtIn),
            c.expected)
            << "field " << c.field << " secret '" << c.secret << "' built-in " << c.builtIn;
    }
    // Passphrase and mesh are both given, so the missing user is the one thing left to cause the
    // refusal.
    for (Field field : {kNone, kSshHost, kLanIp, kMeshIp})
        EXPECT_FALSE(network::canSSH(deviceWith(field, ""), QStringLiteral("s3cret"), true))
            << "field " << field << " without a user";
}

}  // namespace
