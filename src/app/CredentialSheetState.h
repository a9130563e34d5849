#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include <QObject>
#include <QString>

#include "app/CredentialSheetRules.h"
#include "model/DeviceInfo.h"

namespace base {
class DispatchQueue;
}
namespace model {
class KeychainStore;
}

namespace app {

class QuorManager;

// The login sheet of one remote device or of this machine: its texts, the two fields and
// whether a login is stored, and its actions on the credential store. A failed write keeps the
// sheet open with a message; otherwise saving and clearing republish the saved-login flags and
// close it.
//
// The store may ask the system's keyring, which can wait for an unlock prompt: its reads and
// writes run on a worker of the sheet's own, one at a time and in order, and their answers come
// back to the main thread. Meanwhile the sheet says so (loading, writing) and takes no second
// write; an answer for a sheet that has closed since changes nothing.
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
    // The stored login is being read; the fields show the defaults until it has been.
    Q_PROPERTY(bool loading READ loading NOTIFY changed)
    // A save or a clear has not answered yet.
    Q_PROPERTY(bool writing READ writing NOTIFY changed)

public:
    CredentialSheetState(QuorManager& manager, QString loginName, QObject* parent = nullptr);
    // Waits for the store calls already started.
    ~CredentialSheetState() override;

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
    bool canSave() const {
        return !loading_ && !writing_ && canSaveCredential(username_, password_);
    }
    QString errorText() const { return errorText_; }
    bool loading() const { return loading_; }
    bool writing() const { return writing_; }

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
    // Shows the sheet with `defaultUser` and reads what is stored on the worker.
    void show(const QString& defaultUser);
    // Runs `write` on the worker; its answer and whether a login is stored then come back.
    void write(std::function<bool(model::KeychainStore&)> write);
    // Closes after a write the store confirmed; keeps the sheet open with a message otherwise.
    void finish(bool written, bool stored);

    QuorManager& manager_;
    QString loginName_;
    CredentialSheetKind kind_ = CredentialSheetKind::device;
    model::DeviceInfo device_;
    bool showing_ = false;
    QString username_;
    QString password_;
    bool hasStored_ = false;
    QString errorText_;
    bool loading_ = false;
    bool writing_ = false;
    // Changes at every opening and closing: an answer for an earlier showing is dropped.
    uint64_t showingSerial_ = 0;
    std::unique_ptr<base::DispatchQueue> worker_;
};

}  // namespace app
