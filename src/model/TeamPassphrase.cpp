/*
 * Counts user-perceived characters by stepping a Qt grapheme boundary finder; empty text gives 0.
 */
#include "model/TeamPassphrase.h"

#include <QTextBoundaryFinder>

namespace model {

int userPerceivedLength(const QString& text) {
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    int count = 0;
    while (finder.toNextBoundary() > 0)
        ++count;
    return count;
}

}  // namespace model
