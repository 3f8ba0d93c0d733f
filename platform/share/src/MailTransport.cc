#include "share/MailTransport.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <algorithm>
#include <random>

#include "foundation/NSFileManager.h"
#include "log.h"
#include "vpl_base64.h"

extern char** environ;

namespace {

NSError mailError(long code, const std::string& text) { return NSError::errorWithDomain_code(MFMailComposeErrorDomain, code, text); }

std::string base64(const std::string& bytes) {
    size_t len = VPL_Base64EncodedSize(bytes.size(), false);
    std::string out(len, '\0');
    VPL_EncodeBase64(bytes.data(), bytes.size(), out.data(), &len, false, false);
    out.resize(len ? len - 1 : 0);
    return out;
}

// Base64 in lines of 76 characters, CRLF-ended.
std::string base64Lines(const std::string& bytes) {
    std::string encoded = base64(bytes), out;
    for (size_t i = 0; i < encoded.size(); i += 76) out += encoded.substr(i, 76) + "\r\n";
    return out;
}

// One header line's text: control characters (CR and LF above all) become spaces.
std::string singleLine(const std::string& text) {
    std::string out = text;
    for (char& c : out)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
    return out;
}

bool isAscii(const std::string& s) {
    for (unsigned char c : s)
        if (c >= 0x80) return false;
    return true;
}

// The line lengths of RFC 5322: every line of a header should fit in 78 characters
// (CRLF not counted) and must fit in 998.
constexpr size_t kHeaderLine = 78;
constexpr size_t kHeaderLineLimit = 998;

// Folds one header field "Name: value" (without CRLF) to lines of at most kHeaderLine
// characters where it has spaces: a CRLF goes before a space, which unfolding (taking
// away each CRLF that a space follows) removes again. The first word after the name stays
// on the first line, and no line is only spaces; a run without spaces longer than a line
// stays whole (callers encode the texts where that can happen).
std::string foldField(const std::string& field) {
    std::vector<std::string> words;  // every word but the first begins with its space
    size_t colon = field.find(':');
    size_t start = colon == std::string::npos ? 0 : colon + 1;
    while (start < field.size() && field[start] == ' ') ++start;
    size_t first = field.find(' ', start);
    words.push_back(field.substr(0, first));
    for (size_t i = first; i != std::string::npos && i < field.size();) {
        size_t next = field.find(' ', i + 1);
        words.push_back(field.substr(i, next == std::string::npos ? std::string::npos : next - i));
        i = next;
    }
    std::string out;
    size_t line = 0;
    for (const std::string& w : words) {
        if (line > 0 && line + w.size() > kHeaderLine && w.size() > 1) {
            out += "\r\n";
            line = 0;
        }
        out += w;
        line += w.size();
    }
    return out;
}

// `name`: `value` folded, CRLF-ended.
std::string headerField(const std::string& name, const std::string& value) {
    return foldField(name + ": " + value) + "\r\n";
}

// Each line of `folded` (CRLF-separated) fits in `limit` characters.
bool linesFit(const std::string& folded, size_t limit) {
    size_t start = 0;
    for (;;) {
        size_t end = folded.find("\r\n", start);
        if ((end == std::string::npos ? folded.size() : end) - start > limit) return false;
        if (end == std::string::npos) return true;
        start = end + 2;
    }
}

// RFC 2047 encoded words of `text`, space-separated (readers ignore the space between
// two encoded words), each of at most `pieceBytes` bytes of text that do not split a
// UTF-8 sequence. 39 bytes make 64 characters, so that a line holding one after
// "Subject: " stays within the 76 that lines with encoded words keep to; 45 (72
// characters) is the most for a line of its own.
constexpr size_t kSubjectPiece = 39;
constexpr size_t kLinePiece = 45;
std::string encodedWords(const std::string& text, size_t pieceBytes) {
    std::string out;
    size_t i = 0;
    while (i < text.size()) {
        size_t end = std::min(text.size(), i + pieceBytes);
        while (end < text.size() && end > i && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
        if (end == i) end = std::min(text.size(), i + pieceBytes);  // not UTF-8: bytes are all it has
        if (!out.empty()) out += " ";
        out += "=?UTF-8?B?" + base64(text.substr(i, end - i)) + "?=";
        i = end;
    }
    return out;
}

// An unstructured header value (the subject): ASCII as it is where it folds to short
// lines; else, and for non-ASCII text or text a reader would take for encoded words, as
// encoded words.
std::string unstructuredValue(const std::string& name, const std::string& text) {
    std::string t = singleLine(text);
    if (isAscii(t) && t.find("=?") == std::string::npos && linesFit(foldField(name + ": " + t), kHeaderLine)) return t;
    return encodedWords(t, kSubjectPiece);
}

// A MIME type "type/subtype" of token characters, else application/octet-stream.
std::string safeMimeType(const std::string& mime) {
    size_t slash = mime.find('/');
    auto token = [](const std::string& s) {
        if (s.empty()) return false;
        for (unsigned char c : s)
            if (!(std::isalnum(c) || std::strchr("!#$&^_.+-", c))) return false;
        return true;
    };
    if (slash == std::string::npos || mime.size() > 64 || !token(mime.substr(0, slash)) || !token(mime.substr(slash + 1)))
        return "application/octet-stream";
    return mime;
}

// The attachment's Content-Disposition value: filename="..." for plain names,
// filename*=UTF-8''... (RFC 2231) otherwise; a name too long for one line is given in
// numbered pieces (filename*0*=UTF-8''...; filename*1*=...), which fold onto lines of
// their own.
std::string contentDisposition(const std::string& name) {
    std::string n = singleLine(name);
    const std::string prefix = "Content-Disposition: attachment; ";
    bool plain = isAscii(n) && n.find_first_of("\"\\") == std::string::npos;
    if (plain && prefix.size() + n.size() + 11 <= kHeaderLine) return "attachment; filename=\"" + n + "\"";
    std::vector<std::string> escaped;  // one per byte, so that no %XX is split
    char hex[4];
    for (unsigned char c : n) {
        if (std::isalnum(c) || std::strchr("!#$&+-.^_`|~", c)) {
            escaped.emplace_back(1, static_cast<char>(c));
        } else {
            std::snprintf(hex, sizeof hex, "%%%02X", c);
            escaped.emplace_back(hex);
        }
    }
    std::string all;
    for (const auto& e : escaped) all += e;
    if (prefix.size() + all.size() + 17 <= kHeaderLine) return "attachment; filename*=UTF-8''" + all;
    // Pieces of up to 56 characters: " filename*NN*=" before, ";" after, within 78.
    std::string out = "attachment;";
    size_t i = 0;
    for (int piece = 0; i < escaped.size(); ++piece) {
        std::string text = piece == 0 ? "UTF-8''" : "";
        while (i < escaped.size() && text.size() + escaped[i].size() <= 56) text += escaped[i++];
        out += (piece ? "; filename*" : " filename*") + std::to_string(piece) + "*=" + text;
    }
    return out;
}

std::string randomHex(size_t bytes) {
    std::random_device rd;
    std::string out;
    char hex[3];
    for (size_t i = 0; i < bytes; ++i) {
        std::snprintf(hex, sizeof hex, "%02x", static_cast<unsigned>(rd() & 0xff));
        out += hex;
    }
    return out;
}

// One recipient: a display name with non-ASCII letters ("Name <address>") goes into
// encoded words (one for a name of up to 45 bytes: some readers put a space between the
// words of a name), the address stays as it is.
std::string addressText(const std::string& recipient) {
    std::string r = singleLine(recipient);
    size_t open = r.rfind('<');
    if (isAscii(r) || open == std::string::npos || r.back() != '>' || !isAscii(r.substr(open))) return r;
    std::string phrase = r.substr(0, open);
    while (!phrase.empty() && phrase.back() == ' ') phrase.pop_back();
    if (phrase.size() >= 2 && phrase.front() == '"' && phrase.back() == '"') phrase = phrase.substr(1, phrase.size() - 2);
    if (phrase.empty()) return r.substr(open);
    return encodedWords(phrase, kLinePiece) + " " + r.substr(open);
}

std::string joinAddresses(const std::vector<std::string>& list) {
    std::string out;
    for (const auto& a : list) {
        if (!out.empty()) out += ", ";
        out += addressText(a);
    }
    return out;
}

}  // namespace

std::string MFMail_FormatRFC5322(const MFMailMessage& message, const std::string& from, std::time_t date) {
    char dateText[64];
    std::tm tm{};
    localtime_r(&date, &tm);
    std::strftime(dateText, sizeof dateText, "%a, %d %b %Y %H:%M:%S %z", &tm);
    const std::string boundary = "=_part_" + randomHex(12);
    std::string out;
    out += headerField("From", addressText(from));
    if (!message.toRecipients.empty()) out += headerField("To", joinAddresses(message.toRecipients));
    if (!message.ccRecipients.empty()) out += headerField("Cc", joinAddresses(message.ccRecipients));
    out += headerField("Subject", unstructuredValue("Subject", message.subject));
    out += headerField("Date", dateText);
    out += "Message-ID: <" + randomHex(16) + "@localhost>\r\n";
    out += "MIME-Version: 1.0\r\n";
    out += "X-Unsent: 1\r\n";
    out += headerField("Content-Type", "multipart/mixed; boundary=\"" + boundary + "\"") + "\r\n";
    out += "This is a message in MIME format.\r\n";
    out += "--" + boundary + "\r\n";
    out += std::string("Content-Type: ") + (message.bodyIsHTML ? "text/html" : "text/plain") + "; charset=UTF-8\r\n";
    out += "Content-Transfer-Encoding: base64\r\n\r\n";
    out += base64Lines(message.body);
    for (const MFMailAttachment& a : message.attachments) {
        std::string name = safeFileNameComponent(a.fileName);
        out += "--" + boundary + "\r\n";
        out += headerField("Content-Type", safeMimeType(a.mimeType));
        out += "Content-Transfer-Encoding: base64\r\n";
        out += headerField("Content-Disposition", contentDisposition(name)) + "\r\n";
        out += base64Lines(a.data);
    }
    out += "--" + boundary + "--\r\n";
    return out;
}

OutboxTransport::OutboxTransport(std::string folder, std::string from) : folder_(std::move(folder)), from_(std::move(from)) {}

MFMailComposeResult OutboxTransport::send(const MFMailMessage& message, NSError* error) {
    if (!NSFileManager::defaultManager().createDirectoryAtPath_withIntermediateDirectories_error(folder_, true, nullptr)) {
        if (error) *error = mailError(kMailErrorWriteFailed, "cannot make the outbox");
        return MFMailComposeResultFailed;
    }
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
    std::string text = MFMail_FormatRFC5322(message, from_, now);
    // Only an address longer than any mail system takes can leave a line over the limit.
    if (!linesFit(text.substr(0, text.find("\r\n\r\n")), kHeaderLineLimit)) {
        if (error) *error = mailError(kMailErrorBadRecipient, "unusable recipient");
        return MFMailComposeResultFailed;
    }
    for (int n = 0; n < 1000; ++n) {
        std::string path = folder_ + "/" + stamp + (n ? "-" + std::to_string(n) : "") + ".eml";
        // Claim the name first, so two mails of one second never share a file.
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            break;
        }
        close(fd);
        if (!NSData_writeToFile_atomically(text, path, true, nullptr)) {
            unlink(path.c_str());
            break;
        }
        lastPath_ = path;
        return MFMailComposeResultSaved;
    }
    if (error) *error = mailError(kMailErrorWriteFailed, "cannot write into the outbox");
    return MFMailComposeResultFailed;
}

XdgEmailTransport::XdgEmailTransport(std::string tempFolder, std::string program)
    : tempFolder_(std::move(tempFolder)), program_(std::move(program)) {}

bool XdgEmailTransport::isAvailable() const {
    if (program_.find('/') != std::string::npos) return access(program_.c_str(), X_OK) == 0;
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "";
    size_t start = 0;
    while (start <= dirs.size()) {
        size_t end = dirs.find(':', start);
        std::string dir = dirs.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!dir.empty() && access((dir + "/" + program_).c_str(), X_OK) == 0) return true;
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return false;
}

MFMailComposeResult XdgEmailTransport::send(const MFMailMessage& message, NSError* error) {
    for (const auto& r : message.toRecipients) {
        // xdg-email reads a leading "-" as an option, whatever follows it.
        if (r.empty() || r[0] == '-') {
            if (error) *error = mailError(kMailErrorBadRecipient, "unusable recipient");
            return MFMailComposeResultFailed;
        }
    }
    std::vector<std::string> args = {program_, "--utf8"};
    for (const auto& c : message.ccRecipients) args.insert(args.end(), {"--cc", c});
    if (!message.subject.empty()) args.insert(args.end(), {"--subject", message.subject});
    if (!message.body.empty()) args.insert(args.end(), {"--body", message.body});
    if (!message.attachments.empty()) {
        std::string pattern = tempFolder_ + "/mail-XXXXXX";
        std::vector<char> dir(pattern.begin(), pattern.end());
        dir.push_back('\0');
        if (!mkdtemp(dir.data())) {
            if (error) *error = mailError(kMailErrorWriteFailed, "cannot make the attachment folder");
            return MFMailComposeResultFailed;
        }
        std::vector<std::string> used;
        for (const MFMailAttachment& a : message.attachments) {
            std::string name = safeFileNameComponent(a.fileName);
            std::string candidate = name;
            for (int n = 2; std::find(used.begin(), used.end(), candidate) != used.end(); ++n)
                candidate = safeFileNameComponent(std::to_string(n) + "-" + name);
            used.push_back(candidate);
            std::string path = std::string(dir.data()) + "/" + candidate;
            if (!NSData_writeToFile_atomically(a.data, path, true, nullptr)) {
                if (error) *error = mailError(kMailErrorWriteFailed, "cannot write an attachment");
                return MFMailComposeResultFailed;
            }
            args.insert(args.end(), {"--attach", path});
        }
    }
    for (const auto& r : message.toRecipients) args.push_back(r);

    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, program_.c_str(), nullptr, nullptr, argv.data(), environ);
    if (rc != 0) {
        if (error) *error = mailError(kMailErrorHandOffFailed, std::string("cannot run ") + program_ + ": " + std::strerror(rc));
        return MFMailComposeResultFailed;
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        LOG_WARN("mail: %s ended with status %d", program_.c_str(), status);
        if (error) *error = mailError(kMailErrorHandOffFailed, "the mail client hand-off failed");
        return MFMailComposeResultFailed;
    }
    return MFMailComposeResultSent;
}

namespace {
std::mutex g_transportMutex;
std::shared_ptr<MailTransport> g_transport;
}  // namespace

std::shared_ptr<OutboxTransport> MFMail_DocumentsOutbox() {
    const std::string docs = NSSearchPathForDirectoriesInDomains(NSDocumentDirectory, NSUserDomainMask, true)[0];
    const char* user = std::getenv("USER");
    return std::make_shared<OutboxTransport>(docs + "/Outbox", std::string(user ? user : "user") + "@localhost");
}

void MFMail_SetTransport(std::shared_ptr<MailTransport> transport) {
    std::lock_guard<std::mutex> lock(g_transportMutex);
    g_transport = std::move(transport);
}

std::shared_ptr<MailTransport> MFMail_Transport() {
    std::lock_guard<std::mutex> lock(g_transportMutex);
    if (!g_transport) {
        auto xdg = std::make_shared<XdgEmailTransport>(NSTemporaryDirectory());
        if (xdg->isAvailable()) {
            g_transport = xdg;
        } else {
            g_transport = MFMail_DocumentsOutbox();
        }
    }
    return g_transport;
}

bool MFMailComposeViewController_canSendMail() { return MFMail_Transport()->isAvailable(); }
