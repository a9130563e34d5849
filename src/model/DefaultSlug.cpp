#include "model/DefaultSlug.h"

#include <QRandomGenerator>

namespace model {

namespace {

constexpr qsizetype kMinLength = 2;
constexpr qsizetype kMaxLength = 20;

bool isSlugLetterOrDigit(QChar c) {
    return (c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9');
}

}  // namespace

QString defaultSlug(const QString& name) {
    QString slug;
    bool pendingDash = false;
    for (QChar c : name.toLower()) {
        if (!isSlugLetterOrDigit(c)) {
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
    slug = slug.left(kMaxLength);
    if (slug.size() >= kMinLength)
        return slug;
    return QStringLiteral("mac-%1").arg(QRandomGenerator::global()->bounded(100, 1000));
}

bool isValidSlug(const QString& slug) {
    if (slug.size() < kMinLength || slug.size() > kMaxLength)
        return false;
    // A dash before the first character, so that a leading dash fails like a second one.
    QChar previous = u'-';
    for (const QChar c : slug) {
        if (!isSlugLetterOrDigit(c) && (c != u'-' || previous == u'-'))
            return false;
        previous = c;
    }
    return previous != u'-' || slug.size() == kMaxLength;
}

}  // namespace model
