// Feeds arbitrary bytes to the vCard reader. Checks its promises: what it reads is written
// back as the same lines, a photo set on a card reads back as the same bytes, and a
// removed photo leaves no photo line.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "share/VCard.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    auto cards = VCard_Parse(text);
    if (!cards) return 0;
    if (cards->empty()) std::abort();
    for (auto& card : *cards) {
        card.formattedName();
        card.photoData();
    }
    auto again = VCard_Parse(VCard_Serialize(*cards));
    if (!again || again->size() != cards->size()) std::abort();
    for (size_t i = 0; i < cards->size(); ++i)
        if ((*again)[i].lines() != (*cards)[i].lines()) std::abort();
    VCard first = (*cards)[0];
    const std::string bytes = text.substr(0, 64) + "\x89PNG";
    first.setPNGPhoto(bytes);
    auto withPhoto = VCard_Parse(VCard_Serialize({first}));
    if (!withPhoto || (*withPhoto)[0].photoData() != bytes) std::abort();
    first.removePhoto();
    if (first.hasPhotoLine()) std::abort();
    return 0;
}
