#pragma once

#include <QString>

namespace model {

// The shortest passphrase a new team may start with, in user-perceived characters.
constexpr int kMinimumTeamPassphraseLength = 6;

// Characters as the user sees them: a letter with a combining accent counts once.
int userPerceivedLength(const QString& text);

}  // namespace model
