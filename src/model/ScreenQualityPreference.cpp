/*
 * Converts the quality values to texts and back through one shared table, so a new value needs its
 * own row and a larger array size there.
 */
#include "model/ScreenQualityPreference.h"

#include "model/JsonFields.h"

namespace model {

namespace {

constexpr EnumTexts<ScreenQualityPreference, 2> kTexts{{
    {ScreenQualityPreference::adaptive, "adaptive"},
    {ScreenQualityPreference::full, "full"},
}};

}  // namespace

QString rawValue(ScreenQualityPreference quality) {
    return enumText(kTexts, quality);
}

std::optional<ScreenQualityPreference> screenQualityPreferenceFromRawValue(const QString& text) {
    return enumFromText(kTexts, text);
}

}  // namespace model
