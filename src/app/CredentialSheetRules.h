#pragma once

#include <QString>

// What the two login sheets show: the one of a remote device and the one of this machine.
// Texts are in the user's language.
namespace app {

enum class CredentialSheetKind { device, host };

struct CredentialSheetTexts {
    QString title;
    QString note;
    QString usernameLabel;
    QString passwordLabel;
    QString clearLabel;
    QString cancelLabel;
    QString saveLabel;
    int width;
    bool operator==(const CredentialSheetTexts&) const = default;
};
CredentialSheetTexts credentialSheetTexts(CredentialSheetKind kind, const QString& deviceName);

// A user name of blanks is no user name; a password of blanks is a password.
bool canSaveCredential(const QString& username, const QString& password);

QString credentialWriteError();

}  // namespace app
