// vCard files (2.1, 3.0 and 4.0 as other programs write them): the reader and writer the
// address book keeps its people in.
//
// A card is kept as its content lines, unfolded, in file order, so that whatever this
// program does not understand is written back as it was read. Only the photo is
// changed here; the name is read.
//
// Reading: lines end in CRLF or LF; a line starting with a space or a tab continues the
// one before it. A file holds one or more cards (BEGIN:VCARD ... END:VCARD, names
// case-insensitive); blank lines between cards are skipped. Anything else outside a
// card, a card inside a card, a card without its end, a line without a ':' or with an
// empty name, and a file without any card are refused. Limits: kVCardMaxBytes for the
// text, kVCardMaxCards cards.
//
// Photos: inline data as "PHOTO;ENCODING=b" / "ENCODING=BASE64" (any TYPE) or as a
// "data:" address with ";base64"; a photo given by an outside address has no data
// here. A photo is written as PHOTO;ENCODING=b;TYPE=PNG, folded at 75 bytes.
//
// Thread safety: plain values; the functions may be called from any thread.
#ifndef ZQE_PLATFORM_SHARE_VCARD_H
#define ZQE_PLATFORM_SHARE_VCARD_H

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/NSError.h"

#define ABAddressBookErrorDomain "ABAddressBookErrorDomain"
constexpr long kABErrorMalformedCard = -1;     // the text is not a vCard file
constexpr long kABErrorWriteFailed = -2;       // a card file could not be written
constexpr long kABErrorChangedOnDisk = -3;     // another program changed the file since it was read
constexpr long kABErrorInvalidImage = -4;      // image data that is empty

constexpr size_t kVCardMaxBytes = 16u << 20;
constexpr size_t kVCardMaxCards = 10000;

class VCard {
public:
    // The content lines between BEGIN and END, unfolded.
    const std::vector<std::string>& lines() const { return lines_; }
    explicit VCard(std::vector<std::string> lines = {}) : lines_(std::move(lines)) {}

    // FN with its escapes undone; else N's given and family names; else "".
    std::string formattedName() const;
    // The bytes of the first photo with inline data, or nullopt.
    std::optional<std::string> photoData() const;
    // True when a PHOTO line of any form is present.
    bool hasPhotoLine() const;
    // Drops every PHOTO line.
    void removePhoto();
    // Replaces every PHOTO line by one PNG photo with `bytes`, before END.
    void setPNGPhoto(const std::string& bytes);

private:
    std::vector<std::string> lines_;
};

// The cards of `text`; nullopt with kABErrorMalformedCard when it is no vCard file.
std::optional<std::vector<VCard>> VCard_Parse(std::string_view text, NSError* error = nullptr);
// The text of `cards` (CRLF line ends, the photo folded).
std::string VCard_Serialize(const std::vector<VCard>& cards);

#endif
