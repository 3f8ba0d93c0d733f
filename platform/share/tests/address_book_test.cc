// The address book over a vCard folder: cards as other programs write them, a person's
// image set and removed through the files, and the folder setting.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <sys/stat.h>

#include "foundation/NSFileManager.h"
#include "foundation/NSUserDefaults.h"
#include "share/ABAddressBook.h"
#include "test_support.h"

namespace {

using zqe_test::TempDir;

// Binary mode keeps each CR LF as it stands in the file. A path that cannot be opened gives an
// empty string and no failure, so a check that some text is absent also passes on a missing file
// and needs a check for present text beside it.
std::string readBookFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void writeFile(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

// Bytes with every value, so a base64 or folding slip shows.
std::string imageBytes(size_t n) {
    std::string out;
    // 7 shares no factor with 256, so 256 steps in a row meet each byte value once: 3, 10, 17, up
    // to 255 at i = 36, then 6 at i = 37. A shorter run, such as the 10 bytes used below, covers
    // just some of the values.
    for (size_t i = 0; i < n; ++i) out += static_cast<char>((i * 7 + 3) & 0xff);
    return out;
}

// Each row goes through VCard_Parse. A refused row must give the malformed-card code; an accepted
// one is checked for its card count and first card, then written out and parsed again.
TEST(VCardReader, ReadsTheFormsOtherProgramsWriteAndRefusesWhatIsNoCard) {
    struct Case {
        const char* what;
        std::string text;
        bool ok;
        size_t cards;
        std::string name;
        // Expected photo of the first card, nullopt for none. AAEC decodes to the bytes 0, 1, 2,
        // so the rows build the string with an explicit length of 3; a plain literal would end at
        // its leading zero byte.
        std::optional<std::string> photo;
    };
    const std::vector<Case> cases = {
        {"3.0, CRLF, escaped name, base64 photo",
         "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Smith\\, Ann\r\nPHOTO;ENCODING=b;TYPE=JPEG:AAEC\r\nEND:VCARD\r\n", true, 1,
         "Smith, Ann", std::string("\x00\x01\x02", 3)},
        {"2.1, LF, bare BASE64 parameter, folded photo and group",
         "begin:vcard\nVERSION:2.1\nitem1.N:Lee;Bo;;;\nPHOTO;PNG;BASE64:AAE\n C\nend:vcard\n", true, 1, "Bo Lee",
         std::string("\x00\x01\x02", 3)},
        {"4.0 data address",
         "BEGIN:VCARD\nVERSION:4.0\nFN:Kim\nPHOTO:data:image/png;base64,AAEC\nEND:VCARD\n", true, 1, "Kim",
         std::string("\x00\x01\x02", 3)},
        {"photo by outside address has no data here",
         "BEGIN:VCARD\nFN:Ola\nPHOTO;VALUE=uri:http://example.test/a.png\nEND:VCARD\n", true, 1, "Ola", std::nullopt},
        {"two cards, blank line between, quoted ':' in a parameter",
         "BEGIN:VCARD\nFN:A\nEND:VCARD\n\nBEGIN:VCARD\nADR;LABEL=\"1:2\":;;x\nFN:B\nEND:VCARD", true, 2, "A",
         std::nullopt},
        {"bad base64 photo reads as none", "BEGIN:VCARD\nFN:Q\nPHOTO;ENCODING=b:@@@\nEND:VCARD\n", true, 1, "Q",
         std::nullopt},
        {"empty", "", false, 0, "", std::nullopt},
        {"no end", "BEGIN:VCARD\nFN:A\n", false, 0, "", std::nullopt},
        {"card in a card", "BEGIN:VCARD\nBEGIN:VCARD\nEND:VCARD\nEND:VCARD\n", false, 0, "", std::nullopt},
        {"text outside", "hello\nBEGIN:VCARD\nEND:VCARD\n", false, 0, "", std::nullopt},
        {"line without value", "BEGIN:VCARD\nFN\nEND:VCARD\n", false, 0, "", std::nullopt},
        {"empty name", "BEGIN:VCARD\n:x\nEND:VCARD\n", false, 0, "", std::nullopt},
        // Unfolded onto an empty line it would still start with a tab, and written back it
        // would fold into the line before.
        {"line led by a tab after an empty line", "BEGIN:VCARD\nFN:A\n\n\t\tX:1\nEND:VCARD\n", false, 0, "",
         std::nullopt},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        NSError error;
        auto cards = VCard_Parse(c.text, &error);
        // Fatal on purpose, as the lines below dereference cards. It ends the whole test, so the
        // rows after a mismatch do not run.
        ASSERT_EQ(cards.has_value(), c.ok);
        if (!c.ok) {
            EXPECT_EQ(error.code, kABErrorMalformedCard);
            // A refused text has no cards to look at or write back.
            continue;
        }
        ASSERT_EQ(cards->size(), c.cards);
        EXPECT_EQ((*cards)[0].formattedName(), c.name);
        EXPECT_EQ((*cards)[0].photoData(), c.photo);
        // What is written reads back the same.
        auto again = VCard_Parse(VCard_Serialize(*cards));
        ASSERT_TRUE(again.has_value());
        // The parsed lines are compared and not the text, since line ends and folds may differ
        // from the input: the row with LF ends and a photo folded as "AAE" and "C" has to match
        // just in its unfolded content.
        for (size_t i = 0; i < cards->size(); ++i) EXPECT_EQ((*again)[i].lines(), (*cards)[i].lines());
    }
}

class AddressBook : public ::testing::Test {
protected:
    TempDir dir{"address_book"};
    // Built from dir, so it must stay declared after it: members are initialised in the order of
    // declaration.
    std::string folder = dir / "Contacts";
    // A fatal failure here makes gtest skip the test body, so no test runs without its folder.
    void SetUp() override { ASSERT_EQ(mkdir(folder.c_str(), 0700), 0); }
    // Gives the first person whose composite name matches exactly, or null when there is none.
    // Tests look a person up again after a new book or a revert and do not keep the old reference.
    ABRecordRef named(const ABAddressBookRef& book, const std::string& name) {
        for (auto& p : book->people())
            if (p->compositeName() == name) return p;
        return nullptr;
    }
};

TEST_F(AddressBook, AnImageSetIsWrittenIntoThePersonsCardAndARemovalLeavesTheCardWithoutOne) {
    // Ann's file holds a second person and a property this program does not know.
    const std::string ann = folder + "/ann.vcf";
    writeFile(ann,
              "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Ann Smith\r\nX-CUSTOM;TYPE=a:keep me\r\nPHOTO;VALUE=uri:http://x.test/"
              "a.png\r\nEND:VCARD\r\nBEGIN:VCARD\r\nVERSION:3.0\r\nFN:Bo Lee\r\nEND:VCARD\r\n");
    writeFile(folder + "/broken.vcf", "not a card");
    auto book = ABAddressBook::createWithFolder(folder);
    ASSERT_TRUE(book);
    ASSERT_EQ(book->people().size(), 2u) << "the broken file is left out";
    auto person = named(book, "Ann Smith");
    ASSERT_TRUE(person);
    // Ann's card does have a PHOTO line, but it names an outside address, and that does not count
    // as image data.
    EXPECT_FALSE(ABPersonHasImageData(person));

    // 1000 bytes become 1336 base64 characters, far more than one line may hold, so the save has
    // to fold the photo.
    const std::string png = imageBytes(1000);
    ASSERT_TRUE(ABPersonSetImageData(person, png));
    EXPECT_TRUE(ABAddressBookHasUnsavedChanges(book));
    EXPECT_EQ(readBookFile(ann).find("ENCODING=b;TYPE=PNG"), std::string::npos) << "nothing written before the save";
    NSError error;
    ASSERT_TRUE(ABAddressBookSave(book, &error)) << error.localizedDescription;

    std::string written = readBookFile(ann);
    // The leading CR LF in the search shows that the property starts a line of its own and that
    // the file keeps CR LF ends.
    EXPECT_NE(written.find("\r\nPHOTO;ENCODING=b;TYPE=PNG:"), std::string::npos) << written;
    EXPECT_EQ(written.find("http://x.test"), std::string::npos) << "the old photo is replaced";
    EXPECT_NE(written.find("X-CUSTOM;TYPE=a:keep me"), std::string::npos);
    std::istringstream lines(written);
    for (std::string line; std::getline(lines, line);) EXPECT_LE(line.size(), 76u) << line;  // 75 and the CR
    struct stat st{};
    ASSERT_EQ(stat(ann.c_str(), &st), 0);
    // The mask leaves the permission bits without the file type. After the save the card file must
    // be readable and writable by its owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(readBookFile(folder + "/broken.vcf"), "not a card");

    // A new book (the app started again) reads the image back, and Bo is untouched.
    auto reread = ABAddressBook::createWithFolder(folder);
    EXPECT_EQ(ABPersonCopyImageData(named(reread, "Ann Smith")), png);
    EXPECT_FALSE(ABPersonHasImageData(named(reread, "Bo Lee")));

    ASSERT_TRUE(ABPersonRemoveImageData(named(reread, "Ann Smith")));
    ASSERT_TRUE(ABAddressBookSave(reread));
    // The search covers the whole file, which works because Bo's card has no photo either. The two
    // FN checks then show that the removal took the property and left both cards.
    written = readBookFile(ann);
    EXPECT_EQ(written.find("PHOTO"), std::string::npos) << written;
    EXPECT_NE(written.find("FN:Ann Smith"), std::string::npos);
    EXPECT_NE(written.find("FN:Bo Lee"), std::string::npos);
    EXPECT_FALSE(ABPersonHasImageData(named(ABAddressBook::createWithFolder(folder), "Ann Smith")));

    EXPECT_FALSE(ABPersonSetImageData(named(reread, "Bo Lee"), "")) << "empty image data is refused";
}

TEST_F(AddressBook, AnotherProgramsEditSinceTheReadIsNeverOverwritten) {
    const std::string path = folder + "/c.vcf";
    writeFile(path, "BEGIN:VCARD\nFN:Cy\nEND:VCARD\n");
    auto book = ABAddressBook::createWithFolder(folder);
    ASSERT_TRUE(ABPersonSetImageData(named(book, "Cy"), imageBytes(10)));
    const std::string outside = "BEGIN:VCARD\nFN:Cy\nTEL:123\nEND:VCARD\n";
    // This write has to fall between the book's read and its save, with an image already pending;
    // that makes the conflict the save must refuse.
    writeFile(path, outside);
    NSError error;
    EXPECT_FALSE(ABAddressBookSave(book, &error));
    EXPECT_EQ(error.code, kABErrorChangedOnDisk);
    EXPECT_EQ(readBookFile(path), outside);
    // Drops the pending image and takes up the file as it now stands. The book's first reading had
    // no TEL line, so finding TEL:123 after the last save proves the edited card was read.
    book->revert();
    EXPECT_FALSE(book->hasUnsavedChanges());
    ASSERT_TRUE(ABPersonSetImageData(named(book, "Cy"), imageBytes(10)));
    ASSERT_TRUE(ABAddressBookSave(book));
    EXPECT_NE(readBookFile(path).find("TEL:123"), std::string::npos);
}

TEST(AddressBookFolder, IsContactsInTheAppsDataFolderUnlessTheSettingNamesOne) {
    TempDir home{"address_book_home"};
    // The home folder and the defaults outlive this test's objects, so both are set before the
    // first look at the folder and put back at the end for later tests in the same process.
    NSSandbox_SetHomeDirectory(home.path());
    NSUserDefaults::resetStandardUserDefaults();
    EXPECT_EQ(ABAddressBook::defaultFolder(), NSHomeDirectory() + "/Contacts");
    auto book = ABAddressBook::create();
    ASSERT_TRUE(book);
    // Nothing in the test makes this folder, so create() must have made it.
    EXPECT_TRUE(NSFileManager::defaultManager().fileExistsAtPath(NSHomeDirectory() + "/Contacts"));
    NSUserDefaults::standardUserDefaults().setObject_forKey(std::string(home / "Elsewhere"), kABAddressBookFolderKey);
    // The setting is read at each create(), so a book made after the change uses the new folder.
    EXPECT_EQ(ABAddressBook::create()->folder(), home / "Elsewhere");
    NSUserDefaults::resetStandardUserDefaults();
    NSSandbox_SetHomeDirectory("");
}

}  // namespace
