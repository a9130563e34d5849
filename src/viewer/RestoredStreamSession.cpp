/*
 * Turns the restorable state of a stream window into a flat JSON object and back. Reading and
 * writing share their key names only by repetition, so a new field or a renamed key has to be
 * changed in both.
 */
#include "viewer/RestoredStreamSession.h"

#include "model/JsonFields.h"

namespace viewer {

std::optional<RestoredStreamSession> RestoredStreamSession::fromJson(const QJsonObject& object) {
    model::JsonFields fields(object);
    RestoredStreamSession session;
    session.slug = fields.requiredString(QStringLiteral("slug"));
    session.transport = fields.requiredString(QStringLiteral("transport"));
    session.targetFps = fields.requiredInt(QStringLiteral("targetFps"));
    session.audioMuted = fields.requiredBool(QStringLiteral("audioMuted"));
    session.showPerfHud = fields.requiredBool(QStringLiteral("showPerfHud"));
    session.captureSystemShortcuts = fields.requiredBool(QStringLiteral("captureSystemShortcuts"));
    session.wasFullScreen = fields.requiredBool(QStringLiteral("wasFullScreen"));
    // The reads above are not checked one by one; this single question covers them all, so a
    // partly read session is not returned and the struct's defaults do not fill gaps.
    if (!fields.ok())
        return std::nullopt;
    return session;
}

QJsonObject RestoredStreamSession::toJson() const {
    return {{QStringLiteral("slug"), slug},
            {QStringLiteral("transport"), transport},
            {QStringLiteral("targetFps"), targetFps},
            {QStringLiteral("audioMuted"), audioMuted},
            {QStringLiteral("showPerfHud"), showPerfHud},
            {QStringLiteral("captureSystemShortcuts"), captureSystemShortcuts},
            {QStringLiteral("wasFullScreen"), wasFullScreen}};
}

}  // namespace viewer
