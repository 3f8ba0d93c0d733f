// The address book as a folder of vCard files (share/VCard.h), and the people picker over
// it.
//
// Folder: the setting kABAddressBookFolderKey of the app's defaults when it is set, else
// "Contacts" in the app's data folder (NSHomeDirectory()). Every "*.vcf" file in it is
// read (at most kVCardMaxBytes each); a file that is no vCard file is left out and never
// written. Each card of a file is one person.
//
// Changes (a person's image set or removed) stay in the book until save(), which writes
// each changed file atomically (mode 0600). A file another program changed since it was
// read is not overwritten: save() fails with kABErrorChangedOnDisk and keeps the
// changes, and revert() reads the folder again.
//
// The platform's calls keep their names as free functions: ABPersonHasImageData,
// ABPersonCopyImageData, ABPersonSetImageData, ABPersonRemoveImageData,
// ABAddressBookSave, ABAddressBookHasUnsavedChanges.
//
// Thread safety: a book and its people may be used from any thread (one lock per book).
// The picker is main-thread only.
#ifndef ZQE_PLATFORM_SHARE_ABADDRESSBOOK_H
#define ZQE_PLATFORM_SHARE_ABADDRESSBOOK_H

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "foundation/NSError.h"
#include "share/VCard.h"
#include "uikit/UITableView.h"
#include "uikit/UIViewController.h"

#define kABAddressBookFolderKey "ABAddressBookFolder"

class ABAddressBook;
using ABAddressBookRef = std::shared_ptr<ABAddressBook>;

// One card of one file in the book.
class ABPerson {
public:
    const std::string& fileName() const { return file_; }  // within the book's folder
    size_t cardIndex() const { return card_; }
    std::string compositeName() const;
    std::shared_ptr<ABAddressBook> addressBook() const { return book_.lock(); }

private:
    friend class ABAddressBook;
    ABPerson(std::weak_ptr<ABAddressBook> book, std::string file, size_t card)
        : book_(std::move(book)), file_(std::move(file)), card_(card) {}
    std::weak_ptr<ABAddressBook> book_;
    std::string file_;
    size_t card_;
};
using ABRecordRef = std::shared_ptr<ABPerson>;

class ABAddressBook : public std::enable_shared_from_this<ABAddressBook> {
public:
    // The folder the setting names, or "<home>/Contacts".
    static std::string defaultFolder();
    // The book of defaultFolder() (the folder is made, 0700, when missing).
    static ABAddressBookRef create(NSError* error = nullptr);
    // The book of `folder` (made when missing); null with *error when it cannot be made.
    static ABAddressBookRef createWithFolder(const std::string& folder, NSError* error = nullptr);

    const std::string& folder() const { return folder_; }
    // Everyone, by name (then file name).
    std::vector<ABRecordRef> people() const;

    std::string compositeName(const ABPerson& person) const;
    bool hasImageData(const ABPerson& person) const;
    std::optional<std::string> copyImageData(const ABPerson& person) const;
    // PNG bytes (any image bytes; kept as PNG). False for empty bytes.
    bool setImageData(const ABPerson& person, const std::string& bytes, NSError* error = nullptr);
    bool removeImageData(const ABPerson& person, NSError* error = nullptr);

    bool hasUnsavedChanges() const;
    bool save(NSError* error = nullptr);
    // Drops unsaved changes and reads the folder again.
    void revert();

private:
    explicit ABAddressBook(std::string folder) : folder_(std::move(folder)) {}
    struct File {
        std::string name;
        std::string text;  // as read (or last written)
        std::vector<VCard> cards;
        bool changed = false;
    };
    void loadLocked();
    File* fileLocked(const ABPerson& person);
    const File* fileLocked(const ABPerson& person) const;

    std::string folder_;
    mutable std::mutex mutex_;
    std::vector<File> files_;
};

bool ABPersonHasImageData(const ABRecordRef& person);
std::optional<std::string> ABPersonCopyImageData(const ABRecordRef& person);
bool ABPersonSetImageData(const ABRecordRef& person, const std::string& bytes, NSError* error = nullptr);
bool ABPersonRemoveImageData(const ABRecordRef& person, NSError* error = nullptr);
bool ABAddressBookSave(const ABAddressBookRef& book, NSError* error = nullptr);
bool ABAddressBookHasUnsavedChanges(const ABAddressBookRef& book);

// ---------------------------------------------------------------------------------------
// The people picker: a navigation controller whose page lists the book's people by name,
// with Cancel. A tap on a person asks the delegate; the picker has no card page of its
// own, so an answer of YES changes nothing on screen. Cancel tells the delegate, which
// dismisses the picker, as on the platform.

class ABPeoplePickerNavigationController;

class ABPeoplePickerNavigationControllerDelegate {
public:
    virtual ~ABPeoplePickerNavigationControllerDelegate() = default;
    virtual bool peoplePickerNavigationController_shouldContinueAfterSelectingPerson(
        ABPeoplePickerNavigationController* picker, const ABRecordRef& person) = 0;
    virtual bool peoplePickerNavigationController_shouldContinueAfterSelectingPerson_property_identifier(
        ABPeoplePickerNavigationController* picker, const ABRecordRef& person, int property, int identifier) {
        (void)picker;
        (void)person;
        (void)property;
        (void)identifier;
        return false;
    }
    virtual void peoplePickerNavigationControllerDidCancel(ABPeoplePickerNavigationController* picker) = 0;
};

class ABPeoplePickerNavigationController : public UINavigationController {
public:
    // Over the default book (made when first needed).
    ABPeoplePickerNavigationController();

    std::shared_ptr<ABPeoplePickerNavigationControllerDelegate> peoplePickerDelegate() const {
        return delegate_.lock();
    }
    void setPeoplePickerDelegate(std::weak_ptr<ABPeoplePickerNavigationControllerDelegate> d) { delegate_ = std::move(d); }
    ABAddressBookRef addressBook() const;
    void setAddressBook(ABAddressBookRef book);

    // The page's table (tests).
    UITableViewPtr tableView() const;
    // What a tap on row `row` or on Cancel does.
    void selectPersonAtRow(int row);
    void cancel();

private:
    explicit ABPeoplePickerNavigationController(std::shared_ptr<class PeoplePickerPage> page);
    std::shared_ptr<class PeoplePickerPage> page_;
    std::weak_ptr<ABPeoplePickerNavigationControllerDelegate> delegate_;
};
using ABPeoplePickerNavigationControllerPtr = std::shared_ptr<ABPeoplePickerNavigationController>;

#endif
