// The address book over a vCard folder, and its people picker.
#include "share/ABAddressBook.h"

#include <algorithm>

#include "foundation/NSFileManager.h"
#include "foundation/NSUserDefaults.h"
#include "uikit/UILabel.h"

namespace {

// Compares the last four characters in lower case, so "A.VCF" counts. The minimum of five
// characters asks for something before the extension: "a.vcf" passes, a bare ".vcf" does not.
bool endsWithVcf(const std::string& name) {
    if (name.size() < 5) return false;
    std::string ext = name.substr(name.size() - 4);
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    return ext == ".vcf";
}

}  // namespace

// The record reaches its book through a weak reference, so once the book is gone the name is empty
// rather than stale.
std::string ABPerson::compositeName() const {
    auto book = book_.lock();
    return book ? book->compositeName(*this) : std::string{};
}

std::string ABAddressBook::compositeName(const ABPerson& person) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto* f = fileLocked(person);
    return f ? f->cards[person.card_].formattedName() : std::string{};
}

// A non-empty folder in the user defaults wins; an unset or empty one falls back to Contacts under
// the home directory.
std::string ABAddressBook::defaultFolder() {
    if (auto set = NSUserDefaults::standardUserDefaults().stringForKey(kABAddressBookFolderKey); set && !set->empty())
        return *set;
    return NSHomeDirectory() + "/Contacts";
}

ABAddressBookRef ABAddressBook::create(NSError* error) { return createWithFolder(defaultFolder(), error); }

// Creates the folder when it is missing, and gives null only if that fails. Card files that cannot
// be read do not fail the call: loadLocked passes over them, so the book may come out empty.
ABAddressBookRef ABAddressBook::createWithFolder(const std::string& folder, NSError* error) {
    auto& fm = NSFileManager::defaultManager();
    if (!fm.fileExistsAtPath(folder) && !fm.createDirectoryAtPath_withIntermediateDirectories_error(folder, true, error))
        return nullptr;
    ABAddressBookRef book(new ABAddressBook(folder));
    std::lock_guard<std::mutex> lock(book->mutex_);
    book->loadLocked();
    return book;
}

// The caller must hold mutex_. Rebuilds files_ from the folder, dropping unsaved edits. A file
// that cannot be read or parsed is left out whole, so save() never writes to it.
void ABAddressBook::loadLocked() {
    files_.clear();
    auto names = NSFileManager::defaultManager().contentsOfDirectoryAtPath_error(folder_, nullptr);
    if (!names) return;
    for (auto& name : *names) {
        if (!endsWithVcf(name)) continue;
        std::string path = folder_ + "/" + name;
        auto attrs = NSFileManager::defaultManager().attributesOfItemAtPath_error(path, nullptr);
        // Tested on the attributes, before the contents are read, so an oversized file is never
        // brought into memory.
        if (!attrs || attrs->isDirectory || attrs->isSymbolicLink || attrs->fileSize > kVCardMaxBytes) continue;
        auto text = NSData_dataWithContentsOfFile(path);
        if (!text) continue;
        auto cards = VCard_Parse(*text);
        if (!cards) continue;
        // The text is kept beside the parsed cards because save() compares it with the disk to
        // notice another program's edit. Moving it is fine here: the cards own copies of their
        // lines.
        files_.push_back(File{name, std::move(*text), std::move(*cards), false});
    }
}

// The caller must hold mutex_. A record is a file name and a card position, not a pointer, so it
// is looked up afresh on each use and survives a reload. With two cards in the file, positions 0
// and 1 are found and 2 gives null. After revert() a position may name a different card if the
// file changed, so fetch people() again.
ABAddressBook::File* ABAddressBook::fileLocked(const ABPerson& person) {
    for (auto& f : files_)
        if (f.name == person.file_) return person.card_ < f.cards.size() ? &f : nullptr;
    return nullptr;
}

const ABAddressBook::File* ABAddressBook::fileLocked(const ABPerson& person) const {
    return const_cast<ABAddressBook*>(this)->fileLocked(person);
}

// Returns a snapshot: later changes to the book do not alter the list. Names are gathered once
// under the lock, and sorting then works on those copies without it.
std::vector<ABRecordRef> ABAddressBook::people() const {
    struct Entry {
        std::string name;
        ABRecordRef person;
    };
    std::vector<Entry> entries;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto self = std::const_pointer_cast<ABAddressBook>(shared_from_this());
        for (auto& f : files_)
            for (size_t i = 0; i < f.cards.size(); ++i)
                entries.push_back({f.cards[i].formattedName(), ABRecordRef(new ABPerson(self, f.name, i))});
    }
    // Names compare byte by byte, so "Zoe" comes before "adam". Equal names go by file name, and
    // the stable sort keeps cards of one file in card order: two "Ann" cards in a.vcf stay in
    // sequence, ahead of an "Ann" in b.vcf.
    std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        if (a.name != b.name) return a.name < b.name;
        return a.person->fileName() < b.person->fileName();
    });
    std::vector<ABRecordRef> out;
    for (auto& e : entries) out.push_back(e.person);
    return out;
}

// Answers for inline photo data only, so a card whose photo is an outside address gives false.
bool ABAddressBook::hasImageData(const ABPerson& person) const { return copyImageData(person).has_value(); }

std::optional<std::string> ABAddressBook::copyImageData(const ABPerson& person) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto* f = fileLocked(person);
    if (!f) return std::nullopt;
    return f->cards[person.card_].photoData();
}

// Changes the card in memory and marks its file; the disk is untouched until save().
bool ABAddressBook::setImageData(const ABPerson& person, const std::string& bytes, NSError* error) {
    if (bytes.empty()) {
        if (error) *error = NSError::errorWithDomain_code(ABAddressBookErrorDomain, kABErrorInvalidImage, "no image data");
        return false;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    auto* f = fileLocked(person);
    if (!f) {
        if (error) *error = NSError::errorWithDomain_code(ABAddressBookErrorDomain, kABErrorMalformedCard, "no such person");
        return false;
    }
    f->cards[person.card_].setPNGPhoto(bytes);
    f->changed = true;
    return true;
}

bool ABAddressBook::removeImageData(const ABPerson& person, NSError* error) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto* f = fileLocked(person);
    if (!f) {
        if (error) *error = NSError::errorWithDomain_code(ABAddressBookErrorDomain, kABErrorMalformedCard, "no such person");
        return false;
    }
    // Without a photo there is nothing to do, and leaving the file unmarked spares it a rewrite.
    // Testing for the line rather than for data means a photo given by address is removed too.
    if (!f->cards[person.card_].hasPhotoLine()) return true;
    f->cards[person.card_].removePhoto();
    f->changed = true;
    return true;
}

bool ABAddressBook::hasUnsavedChanges() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::any_of(files_.begin(), files_.end(), [](const File& f) { return f.changed; });
}

// Each changed file is handled on its own, so one failure does not stop the rest. If the second of
// three fails, the first and third are still written, the result is false and `error` names the
// second; later failures do not overwrite it. A failed file stays marked as changed, so the next
// save() tries it again.
bool ABAddressBook::save(NSError* error) {
    std::lock_guard<std::mutex> lock(mutex_);
    bool ok = true;
    for (auto& f : files_) {
        if (!f.changed) continue;
        std::string path = folder_ + "/" + f.name;
        // Someone else's edit since we read the file is kept: ours waits for a revert.
        auto now = NSData_dataWithContentsOfFile(path);
        // A file that can no longer be read gives no text to compare, so it goes on to be written.
        if (now && *now != f.text) {
            if (error && ok)
                *error = NSError::errorWithDomain_code(ABAddressBookErrorDomain, kABErrorChangedOnDisk, f.name);
            ok = false;
            continue;
        }
        std::string text = VCard_Serialize(f.cards);
        if (!NSData_writeToFile_atomically(text, path, true, nullptr)) {
            if (error && ok)
                *error = NSError::errorWithDomain_code(ABAddressBookErrorDomain, kABErrorWriteFailed, f.name);
            ok = false;
            continue;
        }
        // The text just written becomes the new basis for comparison; otherwise the next save()
        // would take our own write for another program's edit.
        f.text = std::move(text);
        f.changed = false;
    }
    return ok;
}

void ABAddressBook::revert() {
    std::lock_guard<std::mutex> lock(mutex_);
    loadLocked();
}

bool ABPersonHasImageData(const ABRecordRef& person) {
    auto book = person ? person->addressBook() : nullptr;
    return book && book->hasImageData(*person);
}

std::optional<std::string> ABPersonCopyImageData(const ABRecordRef& person) {
    auto book = person ? person->addressBook() : nullptr;
    return book ? book->copyImageData(*person) : std::nullopt;
}

// A null record, or one whose book is gone, gives false and leaves `error` untouched.
bool ABPersonSetImageData(const ABRecordRef& person, const std::string& bytes, NSError* error) {
    auto book = person ? person->addressBook() : nullptr;
    return book && book->setImageData(*person, bytes, error);
}

bool ABPersonRemoveImageData(const ABRecordRef& person, NSError* error) {
    auto book = person ? person->addressBook() : nullptr;
    return book && book->removeImageData(*person, error);
}

bool ABAddressBookSave(const ABAddressBookRef& book, NSError* error) { return book && book->save(error); }

bool ABAddressBookHasUnsavedChanges(const ABAddressBookRef& book) { return book && book->hasUnsavedChanges(); }

// ---------------------------------------------------------------------------------------
// People picker

class PeoplePickerPage : public UITableViewController {
public:
    // Not owning: the picker holds this page, and sets the pointer in its constructor.
    ABPeoplePickerNavigationController* picker = nullptr;
    ABAddressBookRef book;
    // The rows as of the last reload(); a row number is an index into this list.
    std::vector<ABRecordRef> people;

    void viewWillAppear(bool animated) override {
        // Opening the default book waits until the page is about to show, so a book given earlier
        // through setAddressBook is used instead.
        if (picker && !book) picker->addressBook();
        UITableViewController::viewWillAppear(animated);
    }
    void reload() {
        // The list is replaced before the table reloads, because the table asks for its row count
        // and cells from it.
        people = book ? book->people() : std::vector<ABRecordRef>{};
        if (isViewLoaded()) tableView()->reloadData();
    }
    int tableView_numberOfRowsInSection(UITableView*, int) override { return static_cast<int>(people.size()); }
    UITableViewCellPtr tableView_cellForRowAtIndexPath(UITableView* t, NSIndexPath p) override {
        auto cell = t->dequeueReusableCellWithIdentifier("person");
        if (!cell) cell = std::make_shared<UITableViewCell>(UITableViewCellStyleDefault, "person");
        if (p.row >= 0 && static_cast<size_t>(p.row) < people.size()) {
            std::string name = people[p.row]->compositeName();
            cell->textLabel()->setText(name.empty() ? "No Name" : name);
        }
        return cell;
    }
    void tableView_didSelectRowAtIndexPath(UITableView* t, NSIndexPath p) override {
        t->deselectRowAtIndexPath_animated(p, false);
        if (picker) picker->selectPersonAtRow(p.row);
    }
};

ABPeoplePickerNavigationController::ABPeoplePickerNavigationController()
    : ABPeoplePickerNavigationController(std::make_shared<PeoplePickerPage>()) {}

// The base class is initialised before page_, so it takes its copy of the pointer before the move
// empties the parameter.
ABPeoplePickerNavigationController::ABPeoplePickerNavigationController(std::shared_ptr<PeoplePickerPage> page)
    : UINavigationController(page), page_(std::move(page)) {
    page_->picker = this;
    page_->setTitle("All Contacts");
    auto cancelItem = UIBarButtonItem::initWithTitle_style("Cancel", UIBarButtonItemStylePlain);
    cancelItem->setAction([this](UIBarButtonItem*) { cancel(); });
    page_->navigationItem()->setRightBarButtonItem(cancelItem);
}

// Opens the default book on first use and fills the list. If opening fails the book stays null,
// and the next call tries again.
ABAddressBookRef ABPeoplePickerNavigationController::addressBook() const {
    if (!page_->book) {
        page_->book = ABAddressBook::create();
        page_->reload();
    }
    return page_->book;
}

// A null book empties the list, and the next addressBook() call opens the default one.
void ABPeoplePickerNavigationController::setAddressBook(ABAddressBookRef book) {
    page_->book = std::move(book);
    page_->reload();
}

UITableViewPtr ABPeoplePickerNavigationController::tableView() const {
    // Called for its effect: the book must be loaded before the table is handed out.
    addressBook();
    return page_->tableView();
}

void ABPeoplePickerNavigationController::selectPersonAtRow(int row) {
    if (row < 0 || static_cast<size_t>(row) >= page_->people.size()) return;
    // A copy of the pointer keeps the record alive even if the delegate swaps the book and so
    // replaces the list during the call.
    ABRecordRef person = page_->people[row];
    if (auto d = delegate_.lock()) d->peoplePickerNavigationController_shouldContinueAfterSelectingPerson(this, person);
}

// Only tells the delegate; nothing here takes the picker off the screen.
void ABPeoplePickerNavigationController::cancel() {
    if (auto d = delegate_.lock()) d->peoplePickerNavigationControllerDidCancel(this);
}
