// Mail without a platform mail composer: a message (the compose sheet's content) handed
// to a transport. Two transports exist:
//   - OutboxTransport writes an RFC 5322 message (multipart/mixed, base64 parts) into an
//     outbox folder (the app's Documents/Outbox); the result is "saved";
//   - XdgEmailTransport writes the attachments into a new private folder under the
//     temporary folder and runs `xdg-email` with an argument vector (no shell), so the
//     desktop mail client opens a pre-filled draft; the result is "sent" when the hand-off
//     succeeded.
// Header texts are single-line: CR and LF in subjects, names and addresses become spaces,
// so no input can add a header line; non-ASCII subjects and file names are encoded
// (RFC 2047, RFC 2231).
//
// Thread safety: a transport may be used from one thread at a time; the free functions
// from any thread.
#ifndef ZQE_PLATFORM_SHARE_MAILTRANSPORT_H
#define ZQE_PLATFORM_SHARE_MAILTRANSPORT_H

#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "foundation/NSError.h"

// The composer's results.
enum MFMailComposeResult {
    MFMailComposeResultCancelled = 0,
    MFMailComposeResultSaved = 1,
    MFMailComposeResultSent = 2,
    MFMailComposeResultFailed = 3,
};

#define MFMailComposeErrorDomain "MFMailComposeErrorDomain"
constexpr long kMailErrorWriteFailed = -1;      // the outbox or the attachment folder
constexpr long kMailErrorHandOffFailed = -2;    // xdg-email missing or failing
constexpr long kMailErrorBadRecipient = -3;     // an address xdg-email would read as an option

struct MFMailAttachment {
    std::string data;
    std::string mimeType;
    std::string fileName;
};

struct MFMailMessage {
    std::vector<std::string> toRecipients;
    std::vector<std::string> ccRecipients;
    std::string subject;
    std::string body;
    bool bodyIsHTML = false;
    std::vector<MFMailAttachment> attachments;
    // MFMailComposeViewController's call.
    void addAttachmentData_mimeType_fileName(std::string data, std::string mimeType, std::string fileName) {
        attachments.push_back({std::move(data), std::move(mimeType), std::move(fileName)});
    }
};

// The RFC 5322 text of `message` from `from`, dated `date` (CRLF line ends; the boundary
// and Message-ID are random).
std::string MFMail_FormatRFC5322(const MFMailMessage& message, const std::string& from, std::time_t date);

class MailTransport {
public:
    virtual ~MailTransport() = default;
    // Hands the message on; Saved/Sent on success, Failed with *error otherwise.
    virtual MFMailComposeResult send(const MFMailMessage& message, NSError* error) = 0;
    virtual bool isAvailable() const = 0;
};

class OutboxTransport : public MailTransport {
public:
    // `folder` is made when missing; `from` goes into the From field.
    OutboxTransport(std::string folder, std::string from);
    // Writes "<yyyyMMdd-HHmmss>[-n].eml" atomically; lastPath() names it.
    MFMailComposeResult send(const MFMailMessage& message, NSError* error) override;
    bool isAvailable() const override { return true; }
    const std::string& lastPath() const { return lastPath_; }

private:
    std::string folder_, from_, lastPath_;
};

class XdgEmailTransport : public MailTransport {
public:
    // `program` is looked up on PATH; `tempFolder` receives one private folder per mail.
    explicit XdgEmailTransport(std::string tempFolder, std::string program = "xdg-email");
    // Runs `program --utf8 [--cc A]... [--subject S] [--body B] [--attach F]... TO...` and
    // waits for it: Sent on exit status 0. The attachment folder is left for the mail
    // client to read.
    MFMailComposeResult send(const MFMailMessage& message, NSError* error) override;
    // True when `program` is found on PATH.
    bool isAvailable() const override;

private:
    std::string tempFolder_, program_;
};

// The outbox of the app's documents (Documents/Outbox), mails from <$USER>@localhost.
std::shared_ptr<OutboxTransport> MFMail_DocumentsOutbox();

// The process's transport (default: xdg-email when available, else the documents'
// outbox) and the composer's canSendMail (a transport is available).
void MFMail_SetTransport(std::shared_ptr<MailTransport> transport);
std::shared_ptr<MailTransport> MFMail_Transport();
bool MFMailComposeViewController_canSendMail();

#endif
