// The password check through PAM, with the service "quorix" (which falls back to "other" where
// no such service file exists) and authentication only: no account, session or credential
// steps. As an ordinary user, pam_unix checks only the caller's own password, through its
// helper; the caller's login name is therefore the only user ever asked for.

#include "platform/PasswordCheck.h"

#include <security/pam_appl.h>

#include <cstdlib>
#include <cstring>

#include <QByteArray>

#include "base/Crypto.h"
#include "base/UserAccount.h"

namespace platform {

namespace {

constexpr char kServiceName[] = "quorix";

struct Conversation {
    const QByteArray* password;
};

// Answers every prompt that asks for text with the password; messages are not shown.
int converse(int count, const pam_message** messages, pam_response** responses, void* data) {
    if (count <= 0 || count > PAM_MAX_NUM_MSG)
        return PAM_CONV_ERR;
    const auto* conversation = static_cast<const Conversation*>(data);
    auto* replies = static_cast<pam_response*>(std::calloc(size_t(count), sizeof(pam_response)));
    if (!replies)
        return PAM_BUF_ERR;
    for (int i = 0; i < count; ++i) {
        const int style = messages[i]->msg_style;
        if (style != PAM_PROMPT_ECHO_OFF && style != PAM_PROMPT_ECHO_ON)
            continue;
        // PAM frees the answer itself; its modules wipe what they copy of it.
        replies[i].resp =
            strndup(conversation->password->constData(), size_t(conversation->password->size()));
        if (!replies[i].resp) {
            for (int j = 0; j < i; ++j) {
                if (replies[j].resp) {
                    base::cleanse(replies[j].resp, std::strlen(replies[j].resp));
                    std::free(replies[j].resp);
                }
            }
            std::free(replies);
            return PAM_BUF_ERR;
        }
    }
    *responses = replies;
    return PAM_SUCCESS;
}

}  // namespace

PasswordVerdict checkOwnPassword(const QString& password) {
    QByteArray utf8 = password.toUtf8();
    const base::ScopedWipe wipeUtf8(utf8);
    const QByteArray user = base::currentLoginName().toUtf8();
    Conversation conversation{&utf8};
    const pam_conv callbacks{converse, &conversation};
    pam_handle_t* handle = nullptr;
    if (user.isEmpty() ||
        pam_start(kServiceName, user.constData(), &callbacks, &handle) != PAM_SUCCESS)
        return PasswordVerdict::directoryUnavailable;
    const int result = pam_authenticate(handle, PAM_SILENT);
    pam_end(handle, result);
    switch (result) {
        case PAM_SUCCESS:
            return PasswordVerdict::accepted;
        case PAM_AUTHINFO_UNAVAIL:
        case PAM_SYSTEM_ERR:
        case PAM_USER_UNKNOWN:
            return PasswordVerdict::directoryUnavailable;
        default:
            // PAM_AUTH_ERR, PAM_MAXTRIES, PAM_CRED_INSUFFICIENT and whatever else went wrong:
            // nothing unconfirmed is ever typed.
            return PasswordVerdict::rejected;
    }
}

}  // namespace platform
