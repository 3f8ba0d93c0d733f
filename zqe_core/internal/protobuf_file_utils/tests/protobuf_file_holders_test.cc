// The protobuf file stream holders, on real files of a temporary folder.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include <google/protobuf/io/coded_stream.h>

#include "ProtobufFileReader.hpp"
#include "ProtobufFileWriter.hpp"
#include "ccd_error.h"
#include "mm_test_support.h"

namespace {

// Counts the entries of /proc/self/fd. The iterator's own descriptor for that folder is counted
// too, one extra in each call, so only the difference between two counts means something.
size_t openDescriptors() {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) n++;
    return n;
}

TEST(ProtobufFileHolders, WriterOutputReadsBackThroughTheReader) {
    mmtest::TempDir dir;
    const std::string path = dir / "deep/er/records";
    {
        ProtobufFileWriter writer;
        ASSERT_EQ(0, writer.open(path.c_str(), 0600));
        // Declared after the writer and so destroyed before it: the coded stream must be finished
        // with the file stream before the writer deletes that stream.
        google::protobuf::io::CodedOutputStream out(writer.getOutputStream());
        out.WriteVarint32(1);
        out.WriteVarint64(300);
        out.WriteString("payload");
        out.Trim();
        ASSERT_FALSE(out.HadError());
    }  // the destructor releases: the bytes reach the file
    // 300 as a varint is the low seven bits 44 (0x2c) with the continuation bit, 0xac, then 300 >>
    // 7 = 2. With one byte for the 1 and seven of text that makes 10.
    EXPECT_EQ(std::string("\x01\xac\x02payload", 10), mmtest::readBytes(path));
    struct stat st;
    ASSERT_EQ(0, stat(path.c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);

    ProtobufFileReader reader;
    ASSERT_EQ(0, reader.open(path.c_str(), true));
    google::protobuf::io::CodedInputStream in(reader.getInputStream());
    uint32_t version = 0;
    uint64_t value = 0;
    std::string text;
    EXPECT_TRUE(in.ReadVarint32(&version));
    EXPECT_TRUE(in.ReadVarint64(&value));
    // WriteString puts no length in front of the text, so the reader has to know the 7 itself.
    EXPECT_TRUE(in.ReadString(&text, 7));
    EXPECT_EQ(1u, version);
    EXPECT_EQ(300u, value);
    EXPECT_EQ("payload", text);
    EXPECT_FALSE(in.ReadVarint32(&version)) << "end of the file";
    reader.releaseResources();
    EXPECT_EQ(nullptr, reader.getInputStream());
}

TEST(ProtobufFileHolders, WriterTruncatesAndReleasesExplicitly) {
    mmtest::TempDir dir;
    const std::string path = dir / "f";
    // 26 bytes, so that without truncation 23 of them would remain behind "new".
    mmtest::writeBytes(path, "old content that is longer");
    ProtobufFileWriter writer;
    ASSERT_EQ(0, writer.open(path.c_str(), 0644));
    {
        // The scope ends before the release: the coded stream's destructor gives the unused part
        // of the buffer back, and run later it would touch a deleted stream.
        google::protobuf::io::CodedOutputStream out(writer.getOutputStream());
        out.WriteRaw("new", 3);
    }
    EXPECT_EQ(0, writer.releaseResources());
    EXPECT_EQ(nullptr, writer.getOutputStream());
    EXPECT_EQ("new", mmtest::readBytes(path));
    EXPECT_EQ(0, writer.releaseResources());  // again: nothing held, nothing done
}

// /dev/full takes the open and refuses every write with ENOSPC, as a full disk does.
TEST(ProtobufFileHolders, AShortFileOnAFullDiskIsReported) {
    // The 10 bytes fail only at the flush inside releaseResources. The 100000 bytes fail while
    // they are being written, and the stream remembers that, so the later flush still reports it.
    for (const size_t size : {size_t{10}, size_t{100000}}) {  // within the stream's buffer, and beyond it
        ProtobufFileWriter writer;
        ASSERT_EQ(0, writer.open("/dev/full", 0600));
        {
            google::protobuf::io::CodedOutputStream out(writer.getOutputStream());
            out.WriteString(std::string(size, 'r'));
        }
        EXPECT_EQ(UTIL_ERR_FWRITE, writer.releaseResources()) << size;
        EXPECT_EQ(nullptr, writer.getOutputStream());
        // The failed release emptied the holder, so a second one has nothing to do and does not
        // repeat the error.
        EXPECT_EQ(0, writer.releaseResources());
    }
}

TEST(ProtobufFileHolders, MissingFileFailsAndLogsOnlyWhenAsked) {
    mmtest::TempDir dir;
    const std::string path = dir / "sub/missing";
    ProtobufFileReader reader;
    {
        mmtest::LogCapture log;
        EXPECT_EQ(UTIL_ERR_FOPEN, reader.open(path.c_str(), false));
        EXPECT_EQ(0, log.problems());
    }
    EXPECT_EQ(nullptr, reader.getInputStream());
    // The parent folders are made on the way, the file is not.
    EXPECT_TRUE(std::filesystem::is_directory(dir / "sub"));
    EXPECT_FALSE(std::filesystem::exists(path));
    {
        mmtest::LogCapture log;
        EXPECT_EQ(UTIL_ERR_FOPEN, reader.open(path.c_str(), true));
        // The log carries the platform's own code, while the caller gets UTIL_ERR_FOPEN.
        EXPECT_TRUE(log.has("open(" + path + ") returned -9024"));
    }
}

TEST(ProtobufFileHolders, WriterOpenFailureIsAlwaysLogged) {
    mmtest::TempDir dir;
    ProtobufFileWriter writer;
    mmtest::LogCapture log;
    // A directory cannot be opened for writing.
    EXPECT_EQ(UTIL_ERR_FOPEN, writer.open(dir.path().c_str(), 0600));
    // Only the start of the line is matched, so the test does not depend on the platform code for
    // this failure.
    EXPECT_TRUE(log.has("open(" + dir.path() + ") returned"));
    EXPECT_EQ(nullptr, writer.getOutputStream());
}

TEST(ProtobufFileHolders, EmptyHoldersReleaseQuietly) {
    mmtest::LogCapture log;
    ProtobufFileReader reader;
    ProtobufFileWriter writer;
    EXPECT_EQ(nullptr, reader.getInputStream());
    EXPECT_EQ(nullptr, writer.getOutputStream());
    reader.releaseResources();
    writer.releaseResources();
    EXPECT_EQ(0, log.problems());
}

// Opening again releases what the holder held: no descriptor is left behind.
TEST(ProtobufFileHolders, ReopeningReleasesTheFirstFile) {
    mmtest::TempDir dir;
    mmtest::writeBytes(dir / "a", "a");
    mmtest::writeBytes(dir / "b", "b");
    // The baseline is taken after the input files are written and before any holder exists.
    const size_t before = openDescriptors();
    {
        ProtobufFileReader reader;
        ASSERT_EQ(0, reader.open((dir / "a").c_str(), true));
        ASSERT_EQ(0, reader.open((dir / "b").c_str(), true));
        // Two opens, but one descriptor more than the baseline: the one for "a" was closed.
        EXPECT_EQ(before + 1, openDescriptors());
        const void* data = nullptr;
        int size = 0;
        // Reading "b" shows that the stream was replaced together with the descriptor.
        ASSERT_TRUE(reader.getInputStream()->Next(&data, &size));
        EXPECT_EQ("b", std::string(static_cast<const char*>(data), size));

        ProtobufFileWriter writer;
        ASSERT_EQ(0, writer.open((dir / "c").c_str(), 0600));
        ASSERT_EQ(0, writer.open((dir / "d").c_str(), 0600));
        // One for the reader, which is still open, and one for the writer's second file.
        EXPECT_EQ(before + 2, openDescriptors());
    }
    EXPECT_EQ(before, openDescriptors());
    // Releasing "c" closed it but left the created file on disk.
    EXPECT_TRUE(std::filesystem::exists(dir / "c"));
}

}  // namespace
