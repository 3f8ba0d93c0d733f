// The daemon configuration: defaults, the two files, the keychain copy.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "ccd_config.hpp"
#include "ccd_test_util.h"
#include "vpl_error.h"
#include "vplex_http2.h"
#include "vplex_shared_object.h"

namespace {

using ccdtest::LogCapture;
using ccdtest::WriteBytes;

// Writes common.conf and ccd.conf under the application directory, runs CCDConfig_Init on that
// directory and checks the global __ccdConfig it fills. Init starts from the defaults, brings
// ccd.conf in line with the keychain object, then reads the files. CCDConfig_ApplyTls is a second
// step that hands the CA file and resolve list to the process-wide VPLHttp2 settings, so it has to
// follow Init. Tests that write ccd.conf by hand set an environment variable first, because Init
// would otherwise delete the file.
class CCDConfigTest : public ccdtest::CoreTest {
protected:
    std::string conf(const std::string& name) const { return app_.path() + "/conf/" + name; }
};

TEST_F(CCDConfigTest, NoFilesAndNoKeychainObjectKeepEveryDefault) {
    LogCapture log;
    ASSERT_EQ(CCDConfig_Init(app_.path().c_str()), 0);
    EXPECT_EQ(__ccdConfig.debugLog, 0);
    EXPECT_EQ(__ccdConfig.debugInfraHttp, 1);
    EXPECT_EQ(__ccdConfig.enableLogFiles, 1);
    EXPECT_EQ(__ccdConfig.iasPort, 443);
    EXPECT_EQ(__ccdConfig.opsPort, 443);
    EXPECT_EQ(__ccdConfig.vcsPort, 443);
    EXPECT_EQ(__ccdConfig.ansPort, 443);
    EXPECT_STREQ(__ccdConfig.caFile, "");
    EXPECT_STREQ(__ccdConfig.resolveList, "");
    EXPECT_EQ(__ccdConfig.vistelPort, 16960);
    EXPECT_EQ(__ccdConfig.maxTotalLogSize, 10485760);
    EXPECT_EQ(__ccdConfig.ts2PacketSendTimeoutMs, 18000);
    EXPECT_STREQ(__ccdConfig.serverServicePortRange, "17000-17100");
    EXPECT_STREQ(__ccdConfig.vistelUserServerName, "0.0.0.0");
    EXPECT_STREQ(__ccdConfig.tagEditPath, "TagEdit.exe");
    EXPECT_STREQ(__ccdConfig.userGroup, "");
    EXPECT_STREQ(__ccdConfig.infraDomain, CCD_CONFIG_DEFAULT_INFRA_DOMAIN);
    EXPECT_TRUE(log.has(conf("common.conf") + " does not exist; skipping"));
    EXPECT_TRUE(log.has(conf("ccd.conf") + " does not exist; skipping"));
    // The lookup of the keychain object fails here, and Init takes the path that removes ccd.conf
    // even though there is no such file. It must still return 0.
    EXPECT_TRUE(log.has("Data not found, deleting file"));
}

TEST_F(CCDConfigTest, CcdConfWinsOverCommonConfAndNamesIgnoreCase) {
    // Without this variable the missing keychain object would make Init delete the hand-written
    // ccd.conf before reading it. It holds for the whole process, while the keychain test below
    // needs it unset.
    setenv(CCD_CONFIG_IGNORE_KEYCHAIN_ENV, "1", 1);
    // nusPort is absent from ccd.conf, so 2222 must survive the second file. The line starting
    // with // has no effect, which leaves vsdsContentPort at 443, and the unknown key does not
    // make Init fail.
    WriteBytes(conf("common.conf"),
               "iasPort = 1111\nnusPort = 2222\n// vsdsContentPort = 9\nuserGroup = beta\nunknownKey = 5\n");
    WriteBytes(conf("ccd.conf"), "IasPort = 8443\n\ninfradomain = example.test\n");
    LogCapture log;
    // Two trailing slashes on the directory must still lead to the same conf files.
    ASSERT_EQ(CCDConfig_Init((app_.path() + "//").c_str()), 0);
    EXPECT_EQ(__ccdConfig.iasPort, 8443);
    EXPECT_EQ(__ccdConfig.nusPort, 2222);
    EXPECT_EQ(__ccdConfig.vsdsContentPort, 443);
    EXPECT_STREQ(__ccdConfig.userGroup, "beta");
    EXPECT_STREQ(__ccdConfig.infraDomain, "example.test");
    EXPECT_TRUE(log.has("Do not get ccd.conf for keychain."));
    EXPECT_TRUE(std::filesystem::exists(conf("ccd.conf")));  // hand-made file kept
}

TEST_F(CCDConfigTest, ValuesConvertAsTheirTypesSay) {
    setenv(CCD_CONFIG_IGNORE_KEYCHAIN_ENV, "1", 1);
    WriteBytes(conf("ccd.conf"),
               "debugLog = 256\nenableLogFiles = 300\ndebugIasHttp = 0\ndebugVcsHttp = abc\n"
               "iasPort = 0\nnusPort = 12ab\nserverServicePortRange = "
               "0123456789012345678901234567890123456789\n");
    ASSERT_EQ(CCDConfig_Init(app_.path().c_str()), 0);
    // A flag is on for any non-zero value: 256 must not switch it off.
    EXPECT_EQ(__ccdConfig.debugLog, 1);
    // 300 is stored as 1, not as 300 or as its low byte 44.
    EXPECT_EQ(__ccdConfig.enableLogFiles, 1);
    EXPECT_EQ(__ccdConfig.debugIasHttp, 0);
    // Text without leading digits reads as 0.
    EXPECT_EQ(__ccdConfig.debugVcsHttp, 0);
    // A port of 0 is taken as given; it does not fall back to the default 443.
    EXPECT_EQ(__ccdConfig.iasPort, 0);
    // Reading a number stops at the first non-digit, so 12ab gives 12.
    EXPECT_EQ(__ccdConfig.nusPort, 12);
    // The 40 characters given are cut to 31, what a 32-byte buffer holds beside its terminator. An
    // overlong value is shortened without failing Init.
    EXPECT_STREQ(__ccdConfig.serverServicePortRange, "0123456789012345678901234567890");
}

// The resolve list as the configuration gives it: entries in the value, or "@" and a
// file of entries (a value is one word of at most 255 characters).
TEST_F(CCDConfigTest, ResolveListComesFromTheValueOrTheFileItNames) {
    setenv(CCD_CONFIG_IGNORE_KEYCHAIN_ENV, "1", 1);
    // In the file, entries may stand on separate lines, and a trailing comma after the last one is
    // accepted.
    WriteBytes(app_.path() + "/names.list", "www.example.test:8443:127.0.0.1\nans-c1.example.test:9000:127.0.0.1,\n");
    struct Case {
        std::string value;
        int rc;
    };
    // The order matters: the empty value comes last so that it meets a process where lists have
    // already been applied. Port 0 and a list file that does not exist are both refused.
    const Case cases[] = {
        {"www.example.test:8443:127.0.0.1,www-c1.example.test:8443:127.0.0.1", 0},
        {"@" + app_.path() + "/names.list", 0},
        {"@" + app_.path() + "/missing.list", VPL_ERR_INVALID},
        {"www.example.test:0:127.0.0.1", VPL_ERR_INVALID},
        {"", 0},  // after lists were applied: they are taken back
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        // For the empty case the key is left out altogether, rather than written with nothing
        // after the equals sign.
        WriteBytes(conf("common.conf"), c.value.empty() ? "\n" : "resolveList = " + c.value + "\n");
        // Init succeeds even for the bad lists, since it just stores the text. The value is
        // parsed, and a named file opened, in CCDConfig_ApplyTls.
        ASSERT_EQ(CCDConfig_Init(app_.path().c_str()), 0);
        EXPECT_EQ(std::string(__ccdConfig.resolveList), c.value);
        EXPECT_EQ(CCDConfig_ApplyTls(), c.rc);
    }
}

// A start without the keys takes back what an earlier start applied, but not what the
// process has set through the HTTP client since: a later start must not drop the CA and
// names of the cloud the process now talks to.
TEST_F(CCDConfigTest, KeysTakenBackLeaveWhatTheProcessSetSince) {
    setenv(CCD_CONFIG_IGNORE_KEYCHAIN_ENV, "1", 1);
    // The test does not create conf-ca.pem, so applying the setting must work without the file
    // being there.
    const std::string keys = "caFile = " + app_.path() + "/conf-ca.pem\nresolveList = www.conf.test:8443:127.0.0.1\n";
    for (bool ownSince : {true, false}) {
        SCOPED_TRACE(ownSince ? "own settings since" : "nothing set since");
        WriteBytes(conf("common.conf"), keys);
        ASSERT_EQ(CCDConfig_Init(app_.path().c_str()), 0);
        ASSERT_EQ(CCDConfig_ApplyTls(), 0);
        EXPECT_EQ(VPLHttp2::CaFile(), app_.path() + "/conf-ca.pem");
        EXPECT_EQ(VPLHttp2::ResolveList(), "www.conf.test:8443:127.0.0.1");
        if (ownSince) {
            ASSERT_EQ(VPLHttp2::SetCaFile(app_.path() + "/own-ca.pem"), 0);
            ASSERT_EQ(VPLHttp2::SetResolveList("www.own.test:443:127.0.0.1"), 0);
        }
        // With both keys gone, Init puts the two fields back to empty, and ApplyTls then has to
        // decide whether the client's current values are still its own to clear.
        WriteBytes(conf("common.conf"), "\n");
        ASSERT_EQ(CCDConfig_Init(app_.path().c_str()), 0);
        EXPECT_EQ(CCDConfig_ApplyTls(), 0);
        EXPECT_EQ(VPLHttp2::CaFile(), ownSince ? app_.path() + "/own-ca.pem" : "");
        EXPECT_EQ(VPLHttp2::ResolveList(), ownSince ? "www.own.test:443:127.0.0.1" : "");
        // The client settings outlive the test body, so they are cleared here; otherwise the own
        // values of the first pass would leak into the second pass and later tests.
        VPLHttp2::SetCaFile("");
        VPLHttp2::SetResolveList("");
    }
}

TEST_F(CCDConfigTest, KeychainObjectBecomesCcdConfAndItsRemovalDeletesTheFile) {
    const std::string blob = "nusPort = 7777\n";
    ASSERT_EQ(VPLSharedObject_AddData(VPLSharedObject_ConfigNamespace(), "ccdconf", blob.data(), blob.size()), 0);
    ASSERT_EQ(CCDConfig_Init(app_.path().c_str()), 0);
    EXPECT_EQ(zqe_test::ReadFile(conf("ccd.conf")), blob);
    // The copy is readable and writable by its owner alone.
    EXPECT_EQ(ccdtest::ModeOf(conf("ccd.conf")), 0600);
    EXPECT_EQ(__ccdConfig.nusPort, 7777);

    ASSERT_EQ(VPLSharedObject_DeleteObject(VPLSharedObject_ConfigNamespace(), "ccdconf"), 0);
    // The second Init must drop 7777 as well as the file: values from an earlier Init do not carry
    // over, so nusPort is 443 again.
    ASSERT_EQ(CCDConfig_Init(app_.path().c_str()), 0);
    EXPECT_FALSE(std::filesystem::exists(conf("ccd.conf")));
    EXPECT_EQ(__ccdConfig.nusPort, 443);
}

TEST_F(CCDConfigTest, PrintListsEveryKey) {
    ASSERT_EQ(CCDConfig_Init(app_.path().c_str()), 0);
    // Capturing starts after Init, so the log holds the printed list and not the messages of
    // loading.
    LogCapture log;
    CCDConfig_Print();
    EXPECT_TRUE(log.has("CCD CONFIG"));
    EXPECT_TRUE(log.has("debugLog = 0"));
    EXPECT_TRUE(log.has("ts2PacketSendTimeoutMs = 18000"));
    EXPECT_TRUE(log.has("serverServicePortRange = \"17000-17100\""));
    // This also proves that userGroup is printed: a failed find gives npos, the largest value, and
    // the comparison would fail.
    EXPECT_LT(log.text().find("userGroup = "), log.text().find("serverServicePortRange = "));
}

}  // namespace
