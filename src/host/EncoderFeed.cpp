/*
 * Keeps one picture with the encoder and at most one behind it. An answer promotes the waiting
 * picture, and busy_ stays true across that promotion, so a picture captured meanwhile cannot
 * overtake it.
 */
#include "host/EncoderFeed.h"

#include <utility>

namespace host {

EncoderFeed::Offered EncoderFeed::offer(Picture picture) {
    if (!busy_) {
        busy_ = true;
        return {std::move(picture), false};
    }
    const bool replaced = waiting_.has_value();
    if (replaced)
        picture.forceKeyFrame = picture.forceKeyFrame || waiting_->forceKeyFrame;
    waiting_ = std::move(picture);
    return {std::nullopt, replaced};
}

std::optional<EncoderFeed::Picture> EncoderFeed::answered() {
    std::optional<Picture> next = std::exchange(waiting_, std::nullopt);
    busy_ = next.has_value();
    return next;
}

void EncoderFeed::reset() {
    busy_ = false;
    waiting_.reset();
}

}  // namespace host
