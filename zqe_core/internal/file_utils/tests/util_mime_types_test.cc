/*
 * Checks the extension-to-type tables for video, audio and image files and the case-insensitive
 * order of their keys. Each fill function replaces whatever its map held, so combining tables
 * takes a scratch map and an insert.
 */
#include <gtest/gtest.h>

#include "util_mime_types.h"

namespace {

TEST(UtilMimeTypes, LookupIgnoresCase) {
    MimeTypeMap video;
    Util_FillVideoMimeTypes(video);
    ASSERT_EQ(video.count("MP4"), 1u);
    EXPECT_EQ(video.at("MP4"), "video/mp4");
    EXPECT_EQ(video.at("Mov"), "video/quicktime");

    MimeTypeMap image;
    Util_FillImageMimeTypes(image);
    EXPECT_EQ(image.at("JPG"), "image/jpeg");
    EXPECT_EQ(image.count(".jpg"), 0u);  // keys have no dot
    EXPECT_EQ(image.count("jp"), 0u);
}

TEST(UtilMimeTypes, TableSizesAndSharedExtensions) {
    MimeTypeMap video, audio, image;
    Util_FillVideoMimeTypes(video);
    Util_FillAudioMimeTypes(audio);
    Util_FillImageMimeTypes(image);
    EXPECT_EQ(video.size(), 23u);
    EXPECT_EQ(audio.size(), 21u);
    EXPECT_EQ(image.size(), 34u);
    EXPECT_EQ(video.at("mp3"), "video/mpeg");
    EXPECT_EQ(audio.at("mp3"), "audio/mpeg");
    EXPECT_EQ(video.at("mp2"), "video/mpeg");
    EXPECT_EQ(audio.at("mp2"), "audio/mpeg");
}

TEST(UtilMimeTypes, FillReplacesContent) {
    MimeTypeMap map;
    Util_FillVideoMimeTypes(map);
    Util_FillImageMimeTypes(map);
    EXPECT_EQ(map.size(), 34u);
    EXPECT_EQ(map.count("mp4"), 0u);
}

TEST(UtilMimeTypes, MergingWithoutOverwriteKeepsFirstTable) {
    // How the local HTTP service builds its map for files: image, then audio, then video.
    MimeTypeMap all, scratch;
    for (auto fill : {Util_FillImageMimeTypes, Util_FillAudioMimeTypes, Util_FillVideoMimeTypes}) {
        fill(scratch);
        // insert skips keys that are already present, so the fill order sets the priority: audio's
        // mp3 and mp2 go in before video's and stay.
        all.insert(scratch.begin(), scratch.end());
    }
    // Two extensions, mp3 and mp2, are in both the audio and the video table and count once: 78 -
    // 2 = 76.
    EXPECT_EQ(all.size(), 34u + 21u + 23u - 2u);
    EXPECT_EQ(all.at("MP3"), "audio/mpeg");
    EXPECT_EQ(all.at("mp2"), "audio/mpeg");
}

TEST(UtilMimeTypes, CaseInsensitiveOrder) {
    case_insensitive_less less;
    EXPECT_TRUE(less("ab", "abc"));
    EXPECT_FALSE(less("abc", "ab"));
    // This needs case folding: in plain byte order "B" (0x42) would come before "a" (0x61).
    EXPECT_TRUE(less("a", "B"));
    EXPECT_FALSE(less("B", "a"));
    // Neither spelling is less than the other, which is how a map recognises them as the same key.
    EXPECT_FALSE(less("JPG", "jpg"));
    EXPECT_FALSE(less("jpg", "JPG"));
    EXPECT_TRUE(less("", "a"));
    // Bytes above 0x7F compare as unsigned and are not case-folded.
    EXPECT_TRUE(less("z", "\xC3\xA9"));
}

}  // namespace
