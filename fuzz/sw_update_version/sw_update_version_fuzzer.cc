// Input: two version texts, the first up to the first line feed, the second after it.
// Whatever they hold, the comparison ends without a fault; it answers alike both ways
// round (what one way is lower is the other way higher, and a refusal is a refusal both
// ways); a text it can read equals itself; and it reads only digits and dots.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "ccd_error.h"
#include "sw_update.hpp"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

bool digitsAndDots(const std::string& text) { return text.find_first_not_of("0123456789.") == std::string::npos; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    const size_t newline = input.find('\n');
    const std::string a = input.substr(0, newline);
    const std::string b = newline == std::string::npos ? std::string() : input.substr(newline + 1);

    bool abLower = false, abHigher = false, baLower = false, baHigher = false;
    const int ab = relCompare(a, b, abLower, abHigher);
    const int ba = relCompare(b, a, baLower, baHigher);
    check(ab == 0 || ab == SWU_ERR_GENERAL);
    check(ab == ba);
    if (ab == 0) {
        check(!(abLower && abHigher));
        check(abLower == baHigher && abHigher == baLower);
        check(digitsAndDots(a) && digitsAndDots(b));
    }

    for (const std::string* text : {&a, &b}) {
        bool lower = true, higher = true;
        if (relCompare(*text, *text, lower, higher) == 0) {
            check(!lower && !higher);
        } else {
            check(ab != 0);  // a text that cannot be read cannot be compared with another
        }
    }
    return 0;
}
