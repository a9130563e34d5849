#include "model/DefaultSlug.h"

#include <QRandomGenerator>

namespace model {

QString defaultSlug(const QString& name) {
    QString slug;
    bool pendingDash = false;
    for (QChar c : name.toLower()) {
        const bool keep = (c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9');
        if (!keep) {
            pendingDash = true;
            continue;
        }
        // A run of other characters becomes one dash, and none at the start.
        if (pendingDash && !slug.isEmpty())
            slug += u'-';
        pendingDash = false;
        slug += c;
    }
    // The cut comes after the trimming, so a 20-character slug may end with a dash.
    slug = slug.left(20);
    if (slug.size() >= 2)
        return slug;
    return QStringLiteral("mac-%1").arg(QRandomGenerator::global()->bounded(100, 1000));
}

}  // namespace model
