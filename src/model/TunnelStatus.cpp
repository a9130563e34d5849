/*
 * Picks the display text for a tunnel state in the user's language. The error state alone adds the
 * stored message, untranslated, after its prefix.
 */
#include "model/TunnelStatus.h"

#include "base/L10n.h"

namespace model {

QString TunnelStatus::label() const {
    using base::L10n;
    switch (kind_) {
        case Kind::stopped:
            return L10n::pick("Standby", "待机");
        case Kind::starting:
            return L10n::pick("Connecting...", "连接隧道...");
        case Kind::ready:
            return L10n::pick("Tunnel Ready", "隧道就绪");
        case Kind::error:
            return L10n::pick("Error: ", "异常: ") + message_;
    }
    return {};
}

}  // namespace model
