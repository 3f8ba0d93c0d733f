// Mail transports: the outbox message read back by a small MIME reader of this test, and
// the xdg-email hand-off through a stub program on PATH that records its arguments.
#include <gtest/gtest.h>

#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <sys/stat.h>

#include "share/MailTransport.h"
#include "test_support.h"

namespace {

using zqe_test::TempDir;

// Binary mode matters here: the MIME reader looks for exact CR LF pairs, and recorded attachments
// hold zero bytes.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Serves for the whole message as well as for each part inside it. A header that occurs twice
// keeps its last value, and looking up a missing one with [] gives an empty string, so the
// comparison fails without a throw.
struct Part {
    std::map<std::string, std::string> headers;  // lower-case names
    std::string body;
};

// Headers (unfolded) and body of one entity.
Part splitEntity(const std::string& text) {
    Part p;
    // The first empty line ends the headers. Without one the whole text counts as headers and the
    // body is empty.
    size_t end = text.find("\r\n\r\n");
    std::string head = text.substr(0, end);
    p.body = end == std::string::npos ? "" : text.substr(end + 4);
    // Unfolding takes away each CRLF that a space or tab follows, and nothing else.
    std::string unfolded;
    for (size_t i = 0; i < head.size(); ++i) {
        if (head.compare(i, 2, "\r\n") == 0 && i + 2 < head.size() && (head[i + 2] == ' ' || head[i + 2] == '\t')) {
            // Together with the loop's own step this skips CR and LF but keeps the space or tab:
            // "a,\r\n b" becomes "a, b".
            ++i;
            continue;
        }
        unfolded += head[i];
    }
    std::istringstream lines(unfolded);
    std::string line;
    while (std::getline(lines, line)) {
        // getline splits at LF, so the CR is still at the end of the line.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string name = line.substr(0, colon);
        for (char& c : name) c = std::tolower(c);
        // Steps over the colon and the one space after it: in "Subject: Hi" the colon is at 7 and
        // the value starts at 9. The reader counts on that space being there.
        p.headers[name] = line.substr(colon + 2);
    }
    return p;
}

// Cuts a multipart body at its delimiter lines and reads each piece with splitEntity. The message
// must have a quoted boundary in its content type; at() throws if the header is missing.
std::vector<Part> partsOf(const Part& message) {
    std::string ct = message.headers.at("content-type");
    size_t b = ct.find("boundary=\"");
    // The 10 is the length of boundary=" with its quote. A value X gives the delimiter --X, as it
    // stands in the body.
    std::string boundary = "--" + ct.substr(b + 10, ct.find('"', b + 10) - b - 10);
    std::vector<Part> parts;
    size_t pos = message.body.find(boundary);
    while (pos != std::string::npos) {
        size_t start = pos + boundary.size();
        // A delimiter followed by two more dashes closes the list.
        if (message.body.compare(start, 2, "--") == 0) break;
        // The CR LF before a delimiter belongs to the delimiter and not to the part, so it is part
        // of the search and stays out of the body.
        size_t next = message.body.find("\r\n" + boundary, start);
        parts.push_back(splitEntity(message.body.substr(start + 2, next - start - 2)));
        // Moves past that CR LF so that pos is again at the dashes, as on the first round. With no
        // further delimiter the loop ends.
        pos = next == std::string::npos ? next : next + 2;
    }
    return parts;
}

// Qt's default decoding skips characters outside the base64 alphabet, so the line breaks of a
// wrapped body need not be taken out first.
std::string decode64(const std::string& s) {
    QByteArray b = QByteArray::fromBase64(QByteArray::fromStdString(s));
    return b.toStdString();
}

MFMailMessage twoPhotoMail() {
    MFMailMessage m;
    m.toRecipients = {"friend@example.com"};
    m.subject = "Holiday photos";
    m.body = "Two pictures.\n";
    // The explicit length counts 4 marker bytes, 11 of text, the zero byte and the last byte, 17
    // in all. Without it the data would stop at the zero.
    m.addAttachmentData_mimeType_fileName(std::string("\xff\xd8\xff\xe0 jpeg bytes\0\x01", 17), "image/jpeg", "beach.jpg");
    // The folders in this name must not reach the message or the disk; the tests expect plain
    // sunset.png.
    m.addAttachmentData_mimeType_fileName("PNG bytes", "image/png", "../../etc/sunset.png");
    return m;
}

TEST(MailOutbox, MessageCarriesSubjectAndBothAttachmentsWithNamesAndTypes) {
    TempDir dir;
    OutboxTransport outbox(dir / "Outbox", "me@localhost");
    NSError error;
    ASSERT_EQ(outbox.send(twoPhotoMail(), &error), MFMailComposeResultSaved);
    ASSERT_EQ(outbox.lastPath().substr(outbox.lastPath().size() - 4), ".eml");
    Part message = splitEntity(readFile(outbox.lastPath()));
    EXPECT_EQ(message.headers["subject"], "Holiday photos");
    EXPECT_EQ(message.headers["to"], "friend@example.com");
    EXPECT_EQ(message.headers["from"], "me@localhost");
    EXPECT_EQ(message.headers["mime-version"], "1.0");
    EXPECT_FALSE(message.headers["date"].empty());
    EXPECT_EQ(message.headers["content-type"].rfind("multipart/mixed;", 0), 0u);
    std::vector<Part> parts = partsOf(message);
    // The text body comes first, then the attachments in the order they were added.
    ASSERT_EQ(parts.size(), 3u);
    EXPECT_EQ(decode64(parts[0].body), "Two pictures.\n");
    EXPECT_EQ(parts[1].headers["content-type"], "image/jpeg");
    EXPECT_EQ(parts[1].headers["content-disposition"], "attachment; filename=\"beach.jpg\"");
    EXPECT_EQ(decode64(parts[1].body), std::string("\xff\xd8\xff\xe0 jpeg bytes\0\x01", 17));
    EXPECT_EQ(parts[2].headers["content-type"], "image/png");
    EXPECT_EQ(parts[2].headers["content-disposition"], "attachment; filename=\"sunset.png\"");
    EXPECT_EQ(decode64(parts[2].body), "PNG bytes");

    // A second mail in the same second gets its own file.
    ASSERT_EQ(outbox.send(twoPhotoMail(), &error), MFMailComposeResultSaved);
    Part again = splitEntity(readFile(outbox.lastPath()));
    EXPECT_EQ(again.headers["subject"], "Holiday photos");
}

TEST(MailOutbox, HeaderTextsCannotAddLinesAndNonAsciiIsEncoded) {
    MFMailMessage m;
    m.subject = "Hi\r\nBcc: victim@example.com";
    m.toRecipients = {"a@example.com\r\nX-Evil: 1"};
    m.addAttachmentData_mimeType_fileName("x", "text/plain\r\nX-Evil: 2", "caf\xc3\xa9 \"1\".txt");
    std::string text = MFMail_FormatRFC5322(m, "me@localhost", 0);
    // The injected words may remain inside a header's value. What must not happen is that they
    // start a line, where a reader would take them for a header.
    EXPECT_EQ(text.find("\r\nBcc:"), std::string::npos);
    EXPECT_EQ(text.find("\r\nX-Evil"), std::string::npos);
    // A type with a line break in it is replaced as a whole by the general binary type.
    EXPECT_NE(text.find("Content-Type: application/octet-stream\r\n"), std::string::npos);
    // The name is percent-encoded from its UTF-8 bytes: é is C3 A9, the space 20 and the quote 22.
    EXPECT_NE(text.find("filename*=UTF-8''caf%C3%A9%20%221%22.txt"), std::string::npos);
    MFMailMessage u;
    u.subject = "Fotos f\xc3\xbcr dich";
    Part p = splitEntity(MFMail_FormatRFC5322(u, "me@localhost", 0));
    // The subject's 15 bytes make 20 base64 characters, 32 with the markers, so it fits in one
    // encoded word and can be compared as a whole.
    EXPECT_EQ(p.headers["subject"], "=?UTF-8?B?" + QByteArray("Fotos f\xc3\xbcr dich").toBase64().toStdString() + "?=");
}

// The header lines of a message and of each of its parts, as they stand in the file.
std::vector<std::string> headerLines(const std::string& text) {
    std::vector<std::string> lines;
    bool inHeader = true;
    size_t start = 0;
    for (size_t end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2) {
        std::string line = text.substr(start, end - start);
        if (line.empty()) {
            inHeader = false;
        } else if (line.rfind("--=_part_", 0) == 0) {
            inHeader = true;
        } else if (inHeader) {
            lines.push_back(line);
        }
    }
    return lines;
}

// Python's email package (an independent reader) on each file: To/Cc as [display name,
// address] pairs, the decoded subject, the attachments' file names and every defect it
// found.
QJsonArray readWithPython(const TempDir& dir, const std::vector<std::string>& files) {
    // The temporary stream closes at the end of this statement, so the script is complete on disk
    // before python3 starts.
    std::ofstream(dir / "read.py") << R"(import email, email.policy, json, sys
out = []
for path in sys.argv[1:]:
    with open(path, 'rb') as f:
        m = email.message_from_bytes(f.read(), policy=email.policy.default)
    defects = [str(d) for d in m.defects]
    def addresses(name):
        h = m[name]
        if h is None:
            return []
        defects.extend(str(d) for d in h.defects)
        return [[a.display_name, a.addr_spec] for a in h.addresses]
    entry = {'to': addresses('To'), 'cc': addresses('Cc'), 'subject': str(m['Subject']), 'files': []}
    defects.extend(str(d) for d in m['Subject'].defects)
    for part in m.walk():
        defects.extend(str(d) for d in part.defects)
        if part.get_filename() is not None:
            entry['files'].append(part.get_filename())
    entry['defects'] = defects
    out.append(entry)
print(json.dumps(out))
)";
    std::string command = "python3 " + (dir / "read.py");
    // Single quotes keep the shell from splitting a path; the paths must hold no single quote
    // themselves.
    for (const auto& f : files) command += " '" + f + "'";
    std::string output;
    // If the command cannot start, output stays empty and so does the returned array, which the
    // caller's size check then reports.
    if (FILE* p = popen(command.c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) output.append(buf, n);
        // Reached after reading to the end of the output, so the program cannot block on a full
        // pipe. A Python exception shows up here as a status other than 0.
        EXPECT_EQ(pclose(p), 0) << command;
    }
    return QJsonDocument::fromJson(QByteArray::fromStdString(output)).array();
}

// A value that is not a string gives empty text, so a wrong type in the JSON shows as a mismatch.
std::string text(const QJsonValue& v) { return v.toString().toStdString(); }

// Many recipients, long subjects and long attachment names fold to lines of at most 78
// characters, and an independent reader gets every address, the subject and each name
// back whole.
TEST(MailOutbox, LongHeadersAreFoldedAndReadBackWhole) {
    auto repeat = [](const std::string& piece, int times) {
        std::string out;
        for (int i = 0; i < times; ++i) out += piece;
        return out;
    };
    std::vector<std::string> to, cc;
    std::vector<std::pair<std::string, std::string>> ccRead;  // display name, address
    for (int i = 0; i < 80; ++i) to.push_back("person.number." + std::to_string(i) + "@example.com");
    for (int i = 0; i < 12; ++i) {
        // Each name is two letters longer than the one before, so the folds fall at different
        // places in the encoded names.
        std::string name = "J\xc3\xb6rg M\xc3\xbcller-L\xc3\xbc" + repeat("d", i * 2) + " " + std::to_string(i);
        std::string address = "joerg." + std::to_string(i) + "@example.org";
        cc.push_back(name + " <" + address + ">");
        ccRead.emplace_back(name, address);
    }
    cc.push_back("plain.address@example.net");
    // An address without a display name must read back with an empty one.
    ccRead.emplace_back("", "plain.address@example.net");
    // Each row strains folding in its own way: many words, a run of 170 characters with no space
    // to fold at, multi-byte characters that a cut could split, and plain ASCII that looks like an
    // encoded word. Sent as it is, that last one would be decoded, with eA== turning into x.
    struct Case {
        const char* what;
        std::string subject;
        std::vector<std::string> files;
    } cases[] = {
        {"long words", repeat("Holiday photos from the lake, ", 12) + "the end",
         {repeat("a", 196) + ".jpg", "short.png"}},
        {"one long run", "See https://example.com/" + repeat("x", 150) + " now",
         {repeat("Ferien am Gardasee, Tag ", 8) + "acht.jpg"}},
        {"non-ASCII", repeat("F\xc3\xbcr dich: Fotos vom See \xe2\x80\x94 ", 8),
         {repeat("\xe6\x97\xa5\xe6\x9c\xac", 20) + ".jpeg", "caf\xc3\xa9 \"1\".txt"}},
        {"looks encoded", "=?UTF-8?B?eA==?= is not a word here", {"x.txt"}},
    };
    TempDir dir;
    OutboxTransport outbox(dir / "Outbox", "me@localhost");
    std::vector<std::string> files;
    for (const Case& c : cases) {
        MFMailMessage m;
        m.toRecipients = to;
        m.ccRecipients = cc;
        m.subject = c.subject;
        for (const auto& f : c.files) m.addAttachmentData_mimeType_fileName("bytes", "image/jpeg", f);
        NSError error;
        ASSERT_EQ(outbox.send(m, &error), MFMailComposeResultSaved) << c.what;
        // Kept in the order of the cases, since the Python results are matched to them by index.
        files.push_back(outbox.lastPath());
        for (const std::string& line : headerLines(readFile(outbox.lastPath())))
            EXPECT_LE(line.size(), 78u) << c.what << ": " << line;
        Part read = splitEntity(readFile(outbox.lastPath()));
        // 80 addresses joined by a comma and a space have 79 separators, hence 80 * 2 - 2 = 158
        // characters besides the addresses. These come to 2230, so the header must be 2388 long; a
        // fold that added or lost a space would change that.
        EXPECT_EQ(read.headers["to"].size(), 80 * 2 - 2 + [&] {
            size_t n = 0;
            for (const auto& a : to) n += a.size();
            return n;
        }()) << "our own unfolding gives the list back with its spaces";
    }
    QJsonArray all = readWithPython(dir, files);
    // Fatal, because the loop below indexes the results by case.
    ASSERT_EQ(all.size(), static_cast<qsizetype>(std::size(cases)));
    for (size_t k = 0; k < std::size(cases); ++k) {
        const Case& c = cases[k];
        SCOPED_TRACE(c.what);
        QJsonObject m = all[static_cast<qsizetype>(k)].toObject();
        // The script gathers defects from the message, its address headers, the subject and each
        // part, so an empty list covers them all.
        EXPECT_TRUE(m["defects"].toArray().isEmpty()) << QJsonDocument(m["defects"].toArray()).toJson().toStdString();
        EXPECT_EQ(text(m["subject"]), c.subject);
        QJsonArray readTo = m["to"].toArray(), readCc = m["cc"].toArray(), readFiles = m["files"].toArray();
        ASSERT_EQ(readTo.size(), 80);
        for (int i = 0; i < 80; ++i) EXPECT_EQ(text(readTo[i].toArray()[1]), to[i]);
        ASSERT_EQ(readCc.size(), static_cast<qsizetype>(ccRead.size()));
        for (size_t i = 0; i < ccRead.size(); ++i) {
            EXPECT_EQ(text(readCc[i].toArray()[0]), ccRead[i].first);
            EXPECT_EQ(text(readCc[i].toArray()[1]), ccRead[i].second);
        }
        ASSERT_EQ(readFiles.size(), static_cast<qsizetype>(c.files.size()));
        for (size_t i = 0; i < c.files.size(); ++i) EXPECT_EQ(text(readFiles[i]), c.files[i]);
    }
}

TEST(MailOutbox, AnAddressNoLineCanHoldIsRefused) {
    TempDir dir;
    OutboxTransport outbox(dir / "Outbox", "me@localhost");
    MFMailMessage m;
    // The address has 1212 characters and no place to fold, while a mail line may hold at most 998
    // besides its CR LF.
    m.toRecipients = {std::string(1200, 'a') + "@example.com"};
    NSError error;
    EXPECT_EQ(outbox.send(m, &error), MFMailComposeResultFailed);
    EXPECT_EQ(error.code, kMailErrorBadRecipient);
}

// Puts a stub program first on PATH and has it record what it was called with. dir_ holds the stub
// and its record; tmp_ is the folder handed to the transport, so the two kinds of files stay
// apart.
class XdgEmailTest : public ::testing::Test {
protected:
    void SetUp() override {
        const char* path = std::getenv("PATH");
        // getenv gives null for an unset variable, and a std::string must not be built from null.
        oldPath_ = path ? path : "";
        // In front of the old value, so the stub is found before an installed xdg-email while the
        // other programs remain reachable.
        setenv("PATH", (dir_.path() + ":" + oldPath_).c_str(), 1);
        setenv("ZQE_STUB_OUT", (dir_ / "args").c_str(), 1);
    }
    void TearDown() override {
        setenv("PATH", oldPath_.c_str(), 1);
        unsetenv("ZQE_STUB_OUT");
    }
    void writeStub(int exitStatus) {
        // The stub ends each argument with a zero byte, which no argument can contain, so spaces
        // and line breaks inside one come back unchanged. Its record goes to the path in
        // ZQE_STUB_OUT, which it inherits from the test.
        std::ofstream(dir_ / "xdg-email") << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\0' \"$a\"; done > \"$ZQE_STUB_OUT\"\nexit "
                                          << exitStatus << "\n";
        // Without the execute bit the stub could not be run.
        chmod((dir_ / "xdg-email").c_str(), 0755);
    }
    // Splits the record at its zero bytes, so an empty argument still counts as one. If the stub
    // never ran there is no file, and the list is empty.
    std::vector<std::string> recordedArgs() {
        std::string all = readFile(dir_ / "args");
        std::vector<std::string> out;
        size_t start = 0, nul;
        while ((nul = all.find('\0', start)) != std::string::npos) {
            out.push_back(all.substr(start, nul - start));
            start = nul + 1;
        }
        return out;
    }
    TempDir dir_;
    TempDir tmp_;
    std::string oldPath_;
};

TEST_F(XdgEmailTest, AttachmentsArePassedAsArgumentsWithoutAShell) {
    writeStub(0);
    XdgEmailTransport xdg(tmp_.path());
    ASSERT_TRUE(xdg.isAvailable());
    MFMailMessage m = twoPhotoMail();
    // Characters that a shell would act on. The subject must arrive letter for letter, and the
    // file pwned must not appear.
    m.subject = "Photos; $(touch pwned) `x`";
    NSError error;
    ASSERT_EQ(xdg.send(m, &error), MFMailComposeResultSent) << error.localizedDescription;
    std::vector<std::string> a = recordedArgs();
    // One for --utf8, two each for subject and body, two for each of the two attachments and one
    // for the recipient: 1 + 2 + 2 + 4 + 1 = 10.
    ASSERT_EQ(a.size(), 10u);
    EXPECT_EQ(a[0], "--utf8");
    EXPECT_EQ(a[1], "--subject");
    EXPECT_EQ(a[2], "Photos; $(touch pwned) `x`");
    EXPECT_EQ(a[3], "--body");
    EXPECT_EQ(a[4], "Two pictures.\n");
    EXPECT_EQ(a[5], "--attach");
    EXPECT_EQ(a[7], "--attach");
    EXPECT_EQ(a[9], "friend@example.com");
    EXPECT_EQ(a[6].substr(a[6].rfind('/')), "/beach.jpg");
    EXPECT_EQ(a[8].substr(a[8].rfind('/')), "/sunset.png");
    // The attachments are written below the folder given to the transport, and they are still
    // there after send returns, since the mail program may read them later.
    EXPECT_EQ(a[6].rfind(tmp_.path() + "/mail-", 0), 0u);
    EXPECT_EQ(readFile(a[6]), std::string("\xff\xd8\xff\xe0 jpeg bytes\0\x01", 17));
    EXPECT_EQ(readFile(a[8]), "PNG bytes");
    struct stat st{};
    EXPECT_NE(stat("pwned", &st), 0);
}

TEST_F(XdgEmailTest, FailuresAreReported) {
    writeStub(3);
    XdgEmailTransport xdg(tmp_.path());
    NSError error;
    EXPECT_EQ(xdg.send(twoPhotoMail(), &error), MFMailComposeResultFailed);
    EXPECT_EQ(error.code, kMailErrorHandOffFailed);
    MFMailMessage m;
    // As an argument this would look like an option. The stub still exits with 3, so getting the
    // recipient code and not the hand-off code shows the address itself was refused.
    m.toRecipients = {"--help"};
    EXPECT_EQ(xdg.send(m, &error), MFMailComposeResultFailed);
    EXPECT_EQ(error.code, kMailErrorBadRecipient);
    // The second argument names the program to look for; with none of that name on PATH,
    // isAvailable is false and send fails too.
    XdgEmailTransport missing(tmp_.path(), "zqe-no-such-mailer");
    EXPECT_FALSE(missing.isAvailable());
    EXPECT_EQ(missing.send(twoPhotoMail(), &error), MFMailComposeResultFailed);
}

}  // namespace
