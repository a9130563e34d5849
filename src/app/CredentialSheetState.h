#pragma once

#include <QObject>
#include <QString>

#include "app/CredentialSheetRules.h"
#include "model/DeviceInfo.h"

namespace app {

class QuorManager;

// The login sheet of one remote device or of this machine: its texts, the two fields and
// whether a login is stored, and its actions on the credential store. A failed write keeps the
// sheet open with a message; otherwise saving and clearing republish the saved-login flags and
// close it.
//
// Main thread only.
class CredentialSheetState final : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool showing READ showing NOTIFY showingChanged)
    Q_PROPERTY(bool forDevice READ forDevice NOTIFY changed)
    Q_PROPERTY(QString title READ title NOTIFY changed)
    Q_PROPERTY(QString note READ note NOTIFY changed)
    Q_PROPERTY(QString usernameLabel READ usernameLabel NOTIFY changed)
    Q_PROPERTY(QString passwordLabel READ passwordLabel NOTIFY changed)
    Q_PROPERTY(QString clearLabel READ clearLabel NOTIFY changed)
    Q_PROPERTY(QString cancelLabel READ cancelLabel NOTIFY changed)
    Q_PROPERTY(QString saveLabel READ saveLabel NOTIFY changed)
    Q_PROPERTY(int width READ width NOTIFY changed)
    Q_PROPERTY(QString username READ username WRITE setUsername NOTIFY changed)
    Q_PROPERTY(QString password READ password WRITE setPassword NOTIFY changed)
    Q_PROPERTY(bool hasStored READ hasStored NOTIFY changed)
    Q_PROPERTY(bool canSave READ canSave NOTIFY changed)
    Q_PROPERTY(QString errorText READ errorText NOTIFY changed)

public:
    CredentialSheetState(QuorManager& manager, QString loginName, QObject* parent = nullptr);

    bool showing() const { return showing_; }
    bool forDevice() const { return kind_ == CredentialSheetKind::device; }
    QString title() const { return texts().title; }
    QString note() const { return texts().note; }
    QString usernameLabel() const { return texts().usernameLabel; }
    QString passwordLabel() const { return texts().passwordLabel; }
    QString clearLabel() const { return texts().clearLabel; }
    QString cancelLabel() const { return texts().cancelLabel; }
    QString saveLabel() const { return texts().saveLabel; }
    int width() const { return texts().width; }
    QString username() const { return username_; }
    void setUsername(const QString& text);
    QString password() const { return password_; }
    void setPassword(const QString& text);
    bool hasStored() const { return hasStored_; }
    bool canSave() const { return canSaveCredential(username_, password_); }
    QString errorText() const { return errorText_; }

    // Opens the sheet of a listed device; nothing for a slug that is not listed.
    Q_INVOKABLE void openDevice(const QString& slug);
    Q_INVOKABLE void openHost();
    Q_INVOKABLE void save();
    Q_INVOKABLE void clear();
    Q_INVOKABLE void cancel();

signals:
    void showingChanged();
    void changed();

private:
    CredentialSheetTexts texts() const;
    void refreshStored();
    // Closes after a write the store confirmed; keeps the sheet open with a message otherwise.
    void finish(bool written);

    QuorManager& manager_;
    QString loginName_;
    CredentialSheetKind kind_ = CredentialSheetKind::device;
    model::DeviceInfo device_;
    bool showing_ = false;
    QString username_;
    QString password_;
    bool hasStored_ = false;
    QString errorText_;
};

}  // namespace app
