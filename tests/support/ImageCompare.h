#pragma once

// Comparisons of grabbed windows with the pictures they should show.

#include <QImage>
#include <QRect>

#include <algorithm>
#include <cmath>

namespace support {

// Peak signal-to-noise ratio over the red, green and blue of two images of one size; 99 for
// identical ones.
inline double psnr(const QImage& a, const QImage& b) {
    double sum = 0;
    for (int y = 0; y < a.height(); ++y) {
        for (int x = 0; x < a.width(); ++x) {
            const QRgb p = a.pixel(x, y), q = b.pixel(x, y);
            for (int d : {qRed(p) - qRed(q), qGreen(p) - qGreen(q), qBlue(p) - qBlue(q)})
                sum += d * d;
        }
    }
    const double mse = sum / (3.0 * a.width() * a.height());
    return mse == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
}

// Whether no channel of any pixel in `area` rises above `tolerance`.
inline bool isBlack(const QImage& image, QRect area, int tolerance) {
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x)
            if (std::max({qRed(image.pixel(x, y)), qGreen(image.pixel(x, y)),
                          qBlue(image.pixel(x, y))}) > tolerance)
                return false;
    return true;
}

}  // namespace support
