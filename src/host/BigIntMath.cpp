#include "host/BigIntMath.h"

#include <bit>
#include <utility>

#include "base/Crypto.h"

namespace host::BigIntMath {
namespace {

// The arithmetic runs on 64-bit words with 128-bit intermediates: a quarter of the inner
// steps that 32-bit limbs need, which is what keeps a 4096-bit exponentiation fast. Values
// only change form at the edges (the limbs of BigUInt, the bytes of modPow).
using Word = uint64_t;
using Wide = unsigned __int128;
using Words = std::vector<Word>;

void normalise(Words& v) {
    while (!v.empty() && v.back() == 0)
        v.pop_back();
}

Words toWords(const std::vector<uint32_t>& limbs) {
    Words words((limbs.size() + 1) / 2, 0);
    for (size_t i = 0; i < limbs.size(); ++i)
        words[i / 2] |= Word{limbs[i]} << (32 * (i % 2));
    return words;
}

std::vector<uint32_t> toLimbs(const Words& words) {
    std::vector<uint32_t> limbs;
    limbs.reserve(2 * words.size());
    for (const Word w : words) {
        limbs.push_back(static_cast<uint32_t>(w));
        limbs.push_back(static_cast<uint32_t>(w >> 32));
    }
    while (!limbs.empty() && limbs.back() == 0)
        limbs.pop_back();
    return limbs;
}

int compare(const Words& a, const Words& b) {
    if (a.size() != b.size())
        return a.size() < b.size() ? -1 : 1;
    for (size_t i = a.size(); i-- > 0;) {
        if (a[i] != b[i])
            return a[i] < b[i] ? -1 : 1;
    }
    return 0;
}

// Schoolbook product. `out` is a separate buffer so that the exponentiation reuses one
// allocation for every step.
void multiplyInto(const Words& a, const Words& b, Words& out) {
    out.clear();
    if (a.empty() || b.empty())
        return;
    out.resize(a.size() + b.size(), 0);
    Word* o = out.data();
    const Word* bw = b.data();
    const size_t nb = b.size();
    for (size_t i = 0; i < a.size(); ++i) {
        const Wide ai = a[i];
        Word carry = 0;
        for (size_t j = 0; j < nb; ++j) {
            // At most (2^64 - 1)^2 + 2 (2^64 - 1) = 2^128 - 1: no overflow.
            const Wide t = ai * bw[j] + o[i + j] + carry;
            o[i + j] = static_cast<Word>(t);
            carry = static_cast<Word>(t >> 64);
        }
        o[i + nb] = carry;
    }
    normalise(out);
}

// By 0 to 63 bits; the top word's high bits must already have room.
void shiftLeft(Words& a, unsigned s) {
    if (s == 0 || a.empty())
        return;
    for (size_t i = a.size() - 1; i > 0; --i)
        a[i] = (a[i] << s) | (a[i - 1] >> (64 - s));
    a[0] <<= s;
}

void shiftRight(Words& a, unsigned s) {
    if (s == 0 || a.empty())
        return;
    for (size_t i = 0; i + 1 < a.size(); ++i)
        a[i] = (a[i] >> s) | (a[i + 1] << (64 - s));
    a.back() >>= s;
}

// The modulus of a run of reductions, prepared once for long division by words (Knuth's
// algorithm D): shifted left until its top word has its high bit set, which keeps every
// estimated quotient word within two of the true one.
class Divisor {
public:
    explicit Divisor(const Words& m)
        : m_(m), shift_(static_cast<unsigned>(std::countl_zero(m.back()))), v_(m) {
        shiftLeft(v_, shift_);
    }

    // a = a mod m, in place; the quotient is not kept.
    void reduce(Words& a) const {
        if (compare(a, m_) < 0)
            return;
        if (v_.size() == 1) {
            reduceBySingleWord(a);
            return;
        }
        const size_t n = v_.size();
        const Word vTop = v_[n - 1];
        const Word vNext = v_[n - 2];
        a.push_back(0);
        shiftLeft(a, shift_);
        for (size_t j = a.size() - n; j-- > 0;) {
            const Wide top = (Wide{a[j + n]} << 64) | a[j + n - 1];
            Wide qhat = top / vTop;
            Wide rhat = top % vTop;
            // A quotient word fits a word, so an estimate of 2^64 or more is too large even
            // where the second test cannot tell (vNext of 0).
            while ((qhat >> 64) != 0 || qhat * vNext > ((rhat << 64) | a[j + n - 2])) {
                --qhat;
                rhat += vTop;
                if ((rhat >> 64) != 0)
                    break;
            }
            const Word q = static_cast<Word>(qhat);
            // a[j .. j+n] -= q · v. The borrow of each word rides on the product's carry, which
            // stays below 2^64: a carry of 2^64 - 1 comes only with a low word of 0.
            Word* u = a.data() + j;
            const Word* v = v_.data();
            Word carry = 0;
            for (size_t i = 0; i < n; ++i) {
                const Wide p = Wide{q} * v[i] + carry;
                const Word low = static_cast<Word>(p);
                carry = static_cast<Word>(p >> 64) + (u[i] < low ? 1 : 0);
                u[i] -= low;
            }
            const bool negative = u[n] < carry;
            u[n] -= carry;
            if (negative) {
                // q was one too large (rare): add v back; the carry out cancels the wrap.
                Word c = 0;
                for (size_t i = 0; i < n; ++i) {
                    const Wide t = Wide{u[i]} + v[i] + c;
                    u[i] = static_cast<Word>(t);
                    c = static_cast<Word>(t >> 64);
                }
                u[n] += c;
            }
        }
        a.resize(n);
        shiftRight(a, shift_);
        normalise(a);
    }

private:
    void reduceBySingleWord(Words& a) const {
        const Word d = m_[0];
        Word r = 0;
        for (size_t i = a.size(); i-- > 0;)
            r = static_cast<Word>(((Wide{r} << 64) | a[i]) % d);
        a.assign(1, r);
        normalise(a);
    }

    Words m_;
    unsigned shift_;
    Words v_;
};

}  // namespace

BigUInt::BigUInt(std::span<const uint8_t> bigEndian) {
    limbs.reserve((bigEndian.size() + 3) / 4);
    // Groups of four bytes from the end of the string: the last group is limb 0.
    for (size_t end = bigEndian.size(); end > 0;) {
        const size_t begin = end >= 4 ? end - 4 : 0;
        uint32_t limb = 0;
        for (size_t i = begin; i < end; ++i)
            limb = (limb << 8) | bigEndian[i];
        limbs.push_back(limb);
        end = begin;
    }
    while (!limbs.empty() && limbs.back() == 0)
        limbs.pop_back();
}

BigUInt BigUInt::multiply(const BigUInt& a, const BigUInt& b) {
    Words product;
    multiplyInto(toWords(a.limbs), toWords(b.limbs), product);
    BigUInt result;
    result.limbs = toLimbs(product);
    return result;
}

BigUInt BigUInt::modulo(const BigUInt& a, const BigUInt& m) {
    if (m.isZero())
        return a;
    Words r = toWords(a.limbs);
    Divisor(toWords(m.limbs)).reduce(r);
    BigUInt result;
    result.limbs = toLimbs(r);
    return result;
}

std::vector<uint8_t> modPow(std::span<const uint8_t> base, std::span<const uint8_t> exponent,
                            std::span<const uint8_t> modulus, size_t outputLength) {
    std::vector<uint8_t> out(outputLength, 0);
    const Words m = toWords(BigUInt(modulus).limbs);
    if (m.empty())
        return out;
    // The exponent and every value made from it are secrets of the key exchange: each is wiped
    // as it goes, and the buffers that steps reuse have room for the largest product from the
    // start, so that no step lets go of an unwiped one.
    BigUInt exponentValue(exponent);
    const ::base::ScopedWipe wipeExponentValue(exponentValue.limbs);
    Words e = toWords(exponentValue.limbs);
    const ::base::ScopedWipe wipeExponent(e);
    const std::size_t room = 2 * m.size() + 1;
    // A zero exponent leaves r at an unreduced 1, so that modulus 1 gives 1 as well.
    Words r{1};
    r.reserve(room);
    const ::base::ScopedWipe wipeResult(r);
    Words b;
    b.reserve(room);
    const ::base::ScopedWipe wipeBase(b);
    Words product;
    product.reserve(room);
    const ::base::ScopedWipe wipeProduct(product);
    if (!e.empty()) {
        const Divisor divisor(m);
        const Words baseWords = toWords(BigUInt(base).limbs);
        b.assign(baseWords.begin(), baseWords.end());
        divisor.reduce(b);
        const size_t bits = e.size() * 64 - std::countl_zero(e.back());
        // Right to left: square-and-multiply over the exponent's bits.
        for (size_t i = 0; i < bits; ++i) {
            if ((e[i / 64] >> (i % 64)) & 1) {
                multiplyInto(r, b, product);
                divisor.reduce(product);
                std::swap(r, product);
            }
            if (i + 1 < bits) {
                multiplyInto(b, b, product);
                divisor.reduce(product);
                std::swap(b, product);
            }
        }
    }
    // Word k fills the bytes outputLength - 8k - 8 .. outputLength - 8k - 1; what falls before
    // the first byte is dropped.
    for (size_t k = 0; k < r.size(); ++k) {
        for (size_t byte = 0; byte < 8; ++byte) {
            const size_t fromEnd = 8 * k + byte;
            if (fromEnd >= outputLength)
                return out;
            out[outputLength - 1 - fromEnd] = static_cast<uint8_t>(r[k] >> (8 * byte));
        }
    }
    return out;
}

}  // namespace host::BigIntMath
