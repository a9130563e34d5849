/*
 * Checks how KeychainStore keeps credentials in files under a temporary home while taking over
 * older items from a secret store, played here by FakeSecretStore. A test seeds one side, with
 * putGeneric for older items or place for files, calls the store, then looks at the files, their
 * modes and the items that remain. The fixture shares one home and one fake between successive
 * stores, so restart separates what the object remembers from what is on disk. Write failures are
 * provoked by putting a folder where the file belongs.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "FakeSecretStore.h"
#include "QtPrinters.h"
#include "base/PrivateFile.h"
#include "model/KeychainStore.h"

using model::DeviceCredential;
using model::DeviceInfo;
using model::KeychainStore;
using platform::SecretStore;

namespace {

// Services the older items are seeded under. They must match the strings the store asks for, or it
// would not find the items. The account is the slug for a device, "local" for the host and
// "team-secret" for the passphrase.
const QString kDeviceService = "com.quor.remote.device-cred";
const QString kHostService = "com.quor.remote.host-cred";
const QString kAuthService = "com.quor.remote.auth";

// Masks off the file type bits, so a regular file of mode 0600 compares equal to 0600 and not to
// 0100600. The mask also keeps setuid, setgid and sticky, so a stray one fails the comparison. If
// stat fails, the test is marked failed and the zeroed struct gives 0.
mode_t modeOf(const QString& path) {
    struct stat st {};
    EXPECT_EQ(::stat(QFile::encodeName(path).constData(), &st), 0) << path.toStdString();
    return st.st_mode & 07777;
}

class KeychainStoreTest : public ::testing::Test {
protected:
    // The declaration order matters: paths is built from home, and store from paths and secrets.
    // Destruction runs the other way, so the folder is removed after the store is gone.
    QTemporaryDir home;
    model::ConfigPaths paths{home.path()};
    std::shared_ptr<FakeSecretStore> secrets = std::make_shared<FakeSecretStore>();
    std::unique_ptr<KeychainStore> store = std::make_unique<KeychainStore>(paths, secrets);

    // A new run: the cache and the remembered refusals are gone, the files stay.
    void restart() { store = std::make_unique<KeychainStore>(paths, secrets); }

    // Writes around the store, as another program would. The parent folder may not exist yet,
    // because the store does not create it until it has something to save. The QFile closes on
    // return, which flushes the content. A failed ASSERT leaves only this helper, not the calling
    // test.
    void place(const QString& path, const QByteArray& content) {
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(content);
    }

    // A member of credentials.json, by its path of keys.
    QJsonValue stored(std::initializer_list<const char*> keys) {
        // A missing key or a value that is not an object turns into an empty object at the next
        // step, so a wrong path ends as an undefined value and fails the comparison instead of
        // crashing.
        QJsonValue v = credentialsJson();
        for (const char* key : keys)
            v = v.toObject().value(QLatin1String(key));
        return v;
    }

    QJsonObject credentialsJson() {
        // A file without readable content and one that is not JSON both come out as an empty
        // object.
        return QJsonDocument::fromJson(base::readWholeFile(paths.credentialsFile()).value_or(""))
            .object();
    }

    // The name and port are distinct enough to be recognised in the Screen Sharing items. An empty
    // lanIp stands for a device without a known LAN address.
    static DeviceInfo device(const QString& slug, const QString& lanIp, int port = 5905) {
        DeviceInfo d;
        d.slug = slug;
        d.name = "Name of " + slug;
        d.lanIp = lanIp;
        d.localPortHint = port;
        return d;
    }
};

TEST_F(KeychainStoreTest, FreshInstallationHasNothingAndWritesNothing) {
    EXPECT_EQ(store->loadTeamSecret(), "");
    EXPECT_FALSE(store->hasHostCredential());
    EXPECT_FALSE(store->hasDeviceCredential("studio"));
    EXPECT_FALSE(store->loadHostCredential());
    EXPECT_FALSE(store->loadDeviceCredential("studio"));
    // Loading and asking must not even create the folder; only a save may.
    EXPECT_FALSE(QDir(paths.configDir()).exists());
}

TEST_F(KeychainStoreTest, TeamSecretIsTrimmedPrivateAndRemovedWhenEmpty) {
    // An item left from before must not survive a save, or two passphrases would exist side by
    // side.
    secrets->putGeneric(kAuthService, "team-secret", "old");
    ASSERT_TRUE(store->saveTeamSecret("  s3cret pass \n"));
    EXPECT_EQ(base::readWholeFile(paths.authSecretFile()), QByteArray("s3cret pass"));
    EXPECT_EQ(modeOf(paths.authSecretFile()), 0600u);
    EXPECT_EQ(modeOf(paths.configDir()), 0700u);
    EXPECT_FALSE(secrets->containsGeneric(kAuthService, "team-secret"));
    EXPECT_EQ(store->loadTeamSecret(), "s3cret pass");

    // Seeded again because the save above removed it; this time the clearing itself has to remove
    // the item.
    secrets->putGeneric(kAuthService, "team-secret", "old");
    ASSERT_TRUE(store->saveTeamSecret(" \t\n"));
    EXPECT_FALSE(QFile::exists(paths.authSecretFile()));
    EXPECT_FALSE(secrets->containsGeneric(kAuthService, "team-secret"));
    EXPECT_TRUE(store->saveTeamSecret(""));  // already gone is fine
}

TEST_F(KeychainStoreTest, FailedPassphraseWriteKeepsTheOlderItem) {
    secrets->putGeneric(kAuthService, "team-secret", "old");
    // A folder where auth.secret belongs makes the write fail.
    ASSERT_TRUE(QDir().mkpath(paths.authSecretFile() + "/x"));
    // The item may be deleted only after the file is written. With the opposite order a failed
    // write would lose the only passphrase.
    EXPECT_FALSE(store->saveTeamSecret("new"));
    EXPECT_TRUE(secrets->containsGeneric(kAuthService, "team-secret"));
}

TEST_F(KeychainStoreTest, LegacyPassphraseFileIsReadButNeverCopiedOrRemoved) {
    place(paths.legacyAuthSecretFile(), "  legacy-pass\n");
    EXPECT_EQ(store->loadTeamSecret(), "legacy-pass");
    // The second load shows that the first one did not move the text elsewhere or use it up.
    EXPECT_EQ(store->loadTeamSecret(), "legacy-pass");
    EXPECT_FALSE(QFile::exists(paths.authSecretFile()));

    // Clearing the passphrase still leaves the older file's text as the loaded one.
    store->saveTeamSecret("");
    EXPECT_EQ(store->loadTeamSecret(), "legacy-pass");
    EXPECT_TRUE(QFile::exists(paths.legacyAuthSecretFile()));

    // auth.secret wins over it; an empty auth.secret falls through to it.
    store->saveTeamSecret("current");
    EXPECT_EQ(store->loadTeamSecret(), "current");
    place(paths.authSecretFile(), " \n");
    EXPECT_EQ(store->loadTeamSecret(), "legacy-pass");
}

TEST_F(KeychainStoreTest, PassphraseMigratesOutOfTheKeychainItem) {
    secrets->putGeneric(kAuthService, "team-secret", " from-keychain \n");
    // Trimming comes before writing, so the file receives the same text the caller gets, without
    // the outer blanks of the item.
    EXPECT_EQ(store->loadTeamSecret(), "from-keychain");
    EXPECT_EQ(base::readWholeFile(paths.authSecretFile()), QByteArray("from-keychain"));
    EXPECT_FALSE(secrets->containsGeneric(kAuthService, "team-secret"));
}

TEST_F(KeychainStoreTest, PassphraseItemStaysWhenTheFileCannotBeWritten) {
    secrets->putGeneric(kAuthService, "team-secret", "from-keychain");
    ASSERT_TRUE(QDir().mkpath(paths.authSecretFile() + "/x"));
    // The caller still gets the passphrase when the move to the file fails; only the clean-up of
    // the item is put off.
    EXPECT_EQ(store->loadTeamSecret(), "from-keychain");
    EXPECT_TRUE(secrets->containsGeneric(kAuthService, "team-secret"));
}

TEST_F(KeychainStoreTest, DeviceCredentialMigratesOnFirstRead) {
    secrets->putGeneric(kDeviceService, "studio", R"({"username":"anna","password":"pw"})");
    EXPECT_TRUE(store->hasDeviceCredential("studio"));  // asks the older item, reads nothing
    EXPECT_EQ(secrets->readCount(), 0);

    // This load does the migration: it decodes the item, writes credentials.json and then removes
    // the item.
    EXPECT_EQ(store->loadDeviceCredential("studio"), (DeviceCredential{"anna", "pw"}));
    EXPECT_FALSE(secrets->containsGeneric(kDeviceService, "studio"));
    EXPECT_EQ(stored({"devices", "studio", "password"}), "pw");
    EXPECT_EQ(modeOf(paths.credentialsFile()), 0600u);

    restart();
    // The older item is gone and the cache is new, so the answer can come only from
    // credentials.json.
    EXPECT_EQ(store->loadDeviceCredential("studio"), (DeviceCredential{"anna", "pw"}));
    EXPECT_TRUE(store->hasDeviceCredential("studio"));
}

TEST_F(KeychainStoreTest, HostCredentialMigratesOnFirstRead) {
    secrets->putGeneric(kHostService, "local", R"({"username":"me","password":"pw"})");
    EXPECT_TRUE(store->hasHostCredential());
    EXPECT_EQ(store->loadHostCredential(), (DeviceCredential{"me", "pw"}));
    EXPECT_FALSE(secrets->containsGeneric(kHostService, "local"));
    EXPECT_EQ(stored({"host", "username"}), "me");
    // "devices" is written although no device is known, because a file without that member decodes
    // as empty and the host just saved would be lost on the next read.
    EXPECT_TRUE(stored({"devices"}).isObject());
}

TEST_F(KeychainStoreTest, OlderItemStaysWhenTheMigrationCannotBeSaved) {
    secrets->putGeneric(kDeviceService, "studio", R"({"username":"anna","password":"pw"})");
    // Turns credentials.json itself into a folder holding x, so the store can neither read it nor
    // replace it with a file.
    ASSERT_TRUE(QDir().mkpath(paths.credentialsFile() + "/x"));
    EXPECT_EQ(store->loadDeviceCredential("studio"), (DeviceCredential{"anna", "pw"}));
    EXPECT_TRUE(secrets->containsGeneric(kDeviceService, "studio"));
}

TEST_F(KeychainStoreTest, UndecodableOlderItemIsNotRemembered) {
    secrets->putGeneric(kDeviceService, "studio", "not json");
    EXPECT_FALSE(store->loadDeviceCredential("studio"));
    EXPECT_FALSE(store->loadDeviceCredential("studio"));
    EXPECT_EQ(secrets->readCount(), 2);  // asked again: only a refusal is remembered
    EXPECT_TRUE(secrets->containsGeneric(kDeviceService, "studio"));
}

TEST_F(KeychainStoreTest, RefusedPromptIsRememberedForTheRunUntilSavedOrDeleted) {
    for (int32_t status : {SecretStore::kUserCanceled, SecretStore::kAuthFailed}) {
        // A new fake for each status keeps the refusal and the counts of the previous round out of
        // this one. The restart has to follow, since the old store still holds the old fake.
        secrets = std::make_shared<FakeSecretStore>();
        restart();
        secrets->putGeneric(kDeviceService, "studio", R"({"username":"a","password":"b"})");
        secrets->refuseReads(kDeviceService, "studio", status);

        EXPECT_FALSE(store->loadDeviceCredential("studio"));
        // Taken after the refused load, so that growth in the next two calls would mean the
        // keychain was bothered again.
        const int calls = secrets->callCount();
        EXPECT_FALSE(store->hasDeviceCredential("studio"));
        EXPECT_FALSE(store->loadDeviceCredential("studio"));
        EXPECT_EQ(secrets->callCount(), calls) << "keychain asked again after status " << status;

        // Deleting lifts the refusal; so would saving.
        store->deleteDeviceCredential("studio");
        // Seeded again so that there is an item to find once the refusal is forgotten.
        secrets->putGeneric(kDeviceService, "studio", R"({"username":"a","password":"b"})");
        EXPECT_TRUE(store->hasDeviceCredential("studio"));

        // A new run asks again.
        restart();
        // The fake goes on refusing reads of this item, so the load fails again although
        // hasDeviceCredential has just found it.
        EXPECT_FALSE(store->loadDeviceCredential("studio"));
        EXPECT_GT(secrets->callCount(), calls);
    }
}

TEST_F(KeychainStoreTest, OtherFailedReadsAreAskedAgain) {
    secrets->putGeneric(kHostService, "local", R"({"username":"a","password":"b"})");
    // Unlike a cancelled prompt or failed authentication, this status may pass, so it must not
    // silence later calls: the has query still finds the item and the second load reads again,
    // giving a count of 2.
    secrets->refuseReads(kHostService, "local", SecretStore::kNotAvailable);
    EXPECT_FALSE(store->loadHostCredential());
    EXPECT_TRUE(store->hasHostCredential());
    EXPECT_FALSE(store->loadHostCredential());
    EXPECT_EQ(secrets->readCount(), 2);
}

TEST_F(KeychainStoreTest, EmptyPasswordCountsAsNoCredentialButLoads) {
    // The two queries differ on purpose: has asks whether there is a usable password, while load
    // returns whatever was saved, here the user name with an empty password.
    ASSERT_TRUE(store->saveDeviceCredential({"anna", ""}, device("studio", "")));
    EXPECT_FALSE(store->hasDeviceCredential("studio"));
    EXPECT_EQ(store->loadDeviceCredential("studio"), (DeviceCredential{"anna", ""}));
    secrets->putGeneric(kDeviceService, "studio", R"({"username":"x","password":"y"})");
    EXPECT_TRUE(store->hasDeviceCredential("studio"));  // the older item answers
}

TEST_F(KeychainStoreTest, SavingTrimsOnlySpacesAndTabsOfTheUserName) {
    // Trimming stops at the first character that is neither space nor tab. From " \tme\n \t" the
    // leading space and tab and the trailing space and tab go, but the newline stays, leaving
    // "me\n". The password is kept exactly, blanks included.
    ASSERT_TRUE(store->saveHostCredential({" \tme\n \t", "  pw  "}));
    EXPECT_EQ(store->loadHostCredential(), (DeviceCredential{"me\n", "  pw  "}));
    EXPECT_TRUE(store->hasHostCredential());
    EXPECT_TRUE(secrets->internetPasswords().empty());  // never for the host credential
    ASSERT_TRUE(store->deleteHostCredential());
    EXPECT_FALSE(store->loadHostCredential());
    // Deleting drops the whole member instead of leaving an empty one.
    EXPECT_FALSE(credentialsJson().contains("host"));
}

TEST_F(KeychainStoreTest, FailedSaveKeepsTheOlderItemAndSaysSo) {
    secrets->putGeneric(kDeviceService, "studio", R"({"username":"old","password":"old"})");
    ASSERT_TRUE(QDir().mkpath(paths.credentialsFile() + "/x"));
    EXPECT_FALSE(store->saveDeviceCredential({"new", "new"}, device("studio", "")));
    EXPECT_TRUE(secrets->containsGeneric(kDeviceService, "studio"));
    // The host has no older item here; its save must still report the failure.
    EXPECT_FALSE(store->saveHostCredential({"new", "new"}));
}

TEST_F(KeychainStoreTest, ScreenSharingItemsFollowTheDevice) {
    // Without a LAN address a single item is written, for the slug under .localhost with the
    // device's port hint of 5905.
    store->saveDeviceCredential({"anna", "pw"}, device("studio", ""));
    auto items = secrets->internetPasswords();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].server, "studio.localhost");
    EXPECT_EQ(items[0].port, 5905);
    // The trailing blank belongs to the four-character protocol code.
    EXPECT_EQ(items[0].protocol, "vnc ");
    EXPECT_EQ(items[0].account, "anna");
    EXPECT_EQ(items[0].label, "Quorix (Name of studio)");
    EXPECT_EQ(items[0].secret, QByteArray("pw"));

    // Saving again replaces the matching items rather than adding more.
    store->saveDeviceCredential({"anna", "pw2"}, device("studio", "192.168.1.20"));
    // The .localhost item keeps its place with the new password, so the total is two and not
    // three. The added item is for the LAN address and uses port 5900, not the hint of 5905.
    items = secrets->internetPasswords();
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].secret, QByteArray("pw2"));
    EXPECT_EQ(items[1].server, "192.168.1.20");
    EXPECT_EQ(items[1].port, 5900);

    // Deleting leaves them; an empty user name or password writes none.
    store->deleteDeviceCredential("studio");
    EXPECT_EQ(secrets->internetPasswords().size(), 2u);
    // Both devices have a LAN address, so it is the empty user name and the empty password that
    // keep items from being written.
    store->saveDeviceCredential({"", "pw"}, device("attic", "10.0.0.2"));
    store->saveDeviceCredential({"bo", ""}, device("cellar", "10.0.0.3"));
    EXPECT_EQ(secrets->internetPasswords().size(), 2u);
}

TEST_F(KeychainStoreTest, CredentialsFileDecodeRules) {
    struct Case {
        const char* content;
        bool hasStudio;
        bool hasHost;
    };
    // Decoding is all or nothing: one entry without a password empties the whole file. In the row
    // where the studio entry is complete but the host has only a user name, both loads fail. A
    // null host, by contrast, merely counts as absent and leaves the devices alone.
    const Case cases[] = {
        {R"({"devices":{}})", false, false},
        {R"({"devices":{"studio":{"username":"a","password":"b"}},"host":{"username":"h","password":"p"}})",
         true, true},
        {R"({"devices":{"studio":{"username":"a","password":"b"}},"host":null})", true, false},
        // Without "devices" the whole file reads as empty, its host included.
        {R"({"host":{"username":"h","password":"p"}})", false, false},
        {R"({"devices":{"studio":{"username":"a"}}})", false, false},
        {R"({"devices":{"studio":{"username":"a","password":"b"}},"host":{"username":"h"}})", false,
         false},
        {"garbage", false, false},
    };
    for (const Case& c : cases) {
        place(paths.credentialsFile(), c.content);
        // A new store, so that no answer comes from the content of the previous case.
        restart();
        EXPECT_EQ(store->loadDeviceCredential("studio").has_value(), c.hasStudio) << c.content;
        EXPECT_EQ(store->loadHostCredential().has_value(), c.hasHost) << c.content;
    }
}

TEST_F(KeychainStoreTest, AFileThatCannotBeReadOrDecodedIsKeptAsideBeforeTheNextSave) {
    const QString rejected = paths.credentialsFile() + ".rejected";
    // Well-formed JSON that still fails to decode, as it has no "devices". That makes it
    // recognisable in the file put aside.
    const QByteArray damaged = R"({"host":{"username":"h","password":"p"}})";
    // Root reads a file of mode 0 all the same.
    std::vector<bool> unreadableCases{false};
    if (geteuid() != 0)
        unreadableCases.push_back(true);
    for (bool unreadable : unreadableCases) {
        SCOPED_TRACE(unreadable ? "unreadable" : "undecodable");
        // The previous round leaves its own rejected file, which could otherwise satisfy the
        // checks below.
        QFile::remove(rejected);
        QFile::remove(paths.credentialsFile());
        place(paths.credentialsFile(), damaged);
        if (unreadable) {
            ASSERT_EQ(::chmod(QFile::encodeName(paths.credentialsFile()).constData(), 0), 0);
        }
        restart();
        EXPECT_FALSE(store->loadHostCredential());

        ASSERT_TRUE(store->saveDeviceCredential({"a", "b"}, device("studio", "")));
        EXPECT_EQ(stored({"devices", "studio", "username"}), "a");
        // The new file starts from nothing; the host of the damaged file lives on only in the copy
        // put aside.
        EXPECT_FALSE(credentialsJson().contains("host"));
        // In the unreadable round the original had mode 0, so the file put aside must have been
        // given 0600 for its owner to recover it.
        EXPECT_EQ(modeOf(rejected), 0600u);
        EXPECT_EQ(base::readWholeFile(rejected), damaged);
        // Once: the next save keeps what was put aside.
        ASSERT_TRUE(store->saveDeviceCredential({"c", "d"}, device("cellar", "")));
        // Had the second save put a file aside too, this would now hold the credentials of the
        // first save.
        EXPECT_EQ(base::readWholeFile(rejected), damaged);
        EXPECT_EQ(stored({"devices", "studio", "username"}), "a");
    }
}

TEST_F(KeychainStoreTest, AMissingFileLeavesNothingAside) {
    // On a first save there is no earlier file, which must not be mistaken for one that failed to
    // read.
    ASSERT_TRUE(store->saveDeviceCredential({"a", "b"}, device("studio", "")));
    EXPECT_FALSE(QFileInfo::exists(paths.credentialsFile() + ".rejected"));
}

TEST_F(KeychainStoreTest, OutsideRewriteIsSeenByTheNextLoad) {
    ASSERT_TRUE(store->saveDeviceCredential({"a", "b"}, device("studio", "")));
    EXPECT_EQ(store->loadDeviceCredential("studio"), (DeviceCredential{"a", "b"}));
    // Rewritten in place at once, by another program.
    QFile f(paths.credentialsFile());
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(R"({"devices":{"studio":{"username":"outside","password":"x"}}})");
    // Closed before the load, so that the buffered bytes are on disk when the store looks.
    f.close();
    // The load above had already filled the cache, so this answer shows that the file is consulted
    // again without a restart.
    EXPECT_EQ(store->loadDeviceCredential("studio"), (DeviceCredential{"outside", "x"}));
}

}  // namespace
