// The PC against the loopback cloud: it appears as the user's linked PC and storage
// node with its direct route, its catalog lands in the user's media-metadata dataset
// as collection files (and photo thumbnails) in the metadata layout, readable by the
// daemon's collection reader, and a change in the folder publishes new files with a
// newer timestamp.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <regex>
#include <set>

#include "MediaMetadataCache.hpp"
#include "fake_local_info.h"
#include "loopback_cloud.h"
#include "pc_device.h"
#include "pc_media.h"
#include "test_support.h"
#include "vplex_http2.h"

namespace zqe_pc {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

// Starts a fresh cloud and a signed-in PC for each test. dir_ is declared first and so destroyed
// last, after the cloud and the PC that use its folders.
class PcCloudTest : public ::testing::Test {
protected:
    void SetUp() override {
        cloud_ = std::make_unique<zqe_cloud::LoopbackCloud>(zqe_cloud::CloudOptions{dir_.sub("cloud")});
        ASSERT_TRUE(cloud_->Start()) << cloud_->LastError();
        // The CA file and the resolve list come from the running cloud and must be set before the
        // PC starts, since its sign-in goes to that cloud.
        ASSERT_EQ(VPLHttp2::SetCaFile(cloud_->CaPath()), 0);
        ASSERT_EQ(VPLHttp2::SetResolveList(cloud_->ResolveList()), 0);
        ASSERT_TRUE(cloud_->CreateUser("kim", "pw"));
        PcOptions o;
        o.folder = dir_.sub("pc");
        o.user = "kim";
        o.password = "pw";
        o.cloud = *CloudEndpoints::FromServicesJson(cloud_->ServicesJson());
        o.makeLocalInfo = [](uint64_t user, uint64_t device) -> std::unique_ptr<Ts2::LocalInfo> {
            return std::make_unique<fake::FakeLocalInfo>(user, device, 1);
        };
        pc_ = std::make_unique<PcDevice>(o);
        ASSERT_TRUE(pc_->Start()) << pc_->LastError();
        // Known only now: the device id is read after the PC has started.
        ca_ = Ca(pc_->DeviceId());
    }
    void TearDown() override {
        // The PC goes before the cloud it is a client of. The VPLHttp2 settings are static, not
        // the fixture's, so they are set again here rather than left naming a stopped cloud.
        pc_.reset();
        cloud_->Stop();
        VPLHttp2::SetCaFile("");
        VPLHttp2::SetResolveList("");
    }
    // The directory name is "ca" and the device id as 16 zero-padded hex digits: device 0x1234
    // gives ca0000000000001234.
    static std::string Ca(uint64_t device) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "ca%016llx", static_cast<unsigned long long>(device));
        return buf;
    }
    // The object paths of the user's media-metadata dataset.
    std::set<std::string> Paths() {
        std::set<std::string> out;
        const json user = *cloud_->DescribeUser("kim");
        for (const json& o : user.at("objects"))
            if (o.at("dataset").get<uint64_t>() == pc_->MetadataDataset()) out.insert(o.at("path").get<std::string>());
        return out;
    }
    // The collection files as (type dir, collection id) -> timestamp.
    std::map<std::pair<std::string, std::string>, uint64_t> Collections() {
        std::map<std::pair<std::string, std::string>, uint64_t> out;
        // For example, ph/i/<ca_>/m_abc_0000000000000010 gives the key (ph, abc) and timestamp 16.
        // Thumbnails, under /t/, do not match and are skipped. The leading slash is optional, and
        // a collection id may not contain an underscore or a slash.
        const std::regex re("/?(mu|ph|vi)/i/" + ca_ + "/m_([^_/]+)_([0-9a-f]{16})");
        for (const std::string& p : Paths()) {
            std::smatch m;
            if (!std::regex_match(p, m, re)) continue;
            // The map would hide a stale file left beside its replacement, so a second file for
            // the same key fails here.
            EXPECT_FALSE(out.count({m[1], m[2]})) << "two files of one collection: " << p;
            out[{m[1], m[2]}] = std::stoull(m[3], nullptr, 16);
        }
        return out;
    }

    zqe_test::TempDir dir_{"zqe_pc_cloud"};
    std::unique_ptr<zqe_cloud::LoopbackCloud> cloud_;
    std::unique_ptr<PcDevice> pc_;
    std::string ca_;
};

TEST_F(PcCloudTest, LinkedAsThePcWithItsStorageRoutes) {
    const json user = *cloud_->DescribeUser("kim");
    bool linked = false;
    for (const json& d : user.at("devices")) {
        // Other devices of the user are passed over; the flag makes sure the checks below ran at
        // all.
        if (d.at("id").get<uint64_t>() != pc_->DeviceId()) continue;
        linked = true;
        EXPECT_EQ(d.at("linked"), true);
        EXPECT_EQ(d.at("class"), "PC");
        EXPECT_EQ(d.at("name"), "Kim's PC");
    }
    EXPECT_TRUE(linked) << user.at("devices").dump();
    ASSERT_EQ(user.at("storage_nodes").size(), 1u) << user.dump();
    const json node = user["storage_nodes"][0];
    EXPECT_EQ(node.at("device"), pc_->DeviceId());
    EXPECT_EQ(node.at("media_server"), true);
    EXPECT_EQ(node.at("remote_file_access"), true);
    // Looks for the port's digits anywhere in the routes' text, so the test does not depend on how
    // a route is laid out.
    EXPECT_NE(node.at("routes").dump().find(std::to_string(pc_->DirectPort())), std::string::npos) << node.dump();

    // Offline takes the routes away; online brings them back on the new port.
    ASSERT_TRUE(pc_->SetOffline(true));
    // The description is fetched again, as the earlier one is a snapshot. DirectPort() is likewise
    // read anew below, because going online may pick another port.
    EXPECT_EQ((*cloud_->DescribeUser("kim"))["storage_nodes"][0]["routes"].size(), 0u);
    ASSERT_TRUE(pc_->SetOffline(false));
    EXPECT_NE((*cloud_->DescribeUser("kim"))["storage_nodes"][0]["routes"].dump().find(
                  std::to_string(pc_->DirectPort())),
              std::string::npos);
}

TEST_F(PcCloudTest, CatalogArrivesInTheMetadataLayoutAndReadsBack) {
    ASSERT_NE(pc_->MetadataDataset(), 0u);
    const auto collections = Collections();
    const Catalog cat = pc_->CurrentCatalog();
    // One file per catalog collection; equal counts here make the later read-back cover the whole
    // catalog.
    ASSERT_EQ(collections.size(), cat.Collections().size());
    // After the first publish all collections carry the same timestamp.
    for (const auto& [key, ts] : collections) EXPECT_EQ(ts, pc_->LastTimestamp()) << key.second;

    // Every photo's thumbnail, under its collection.
    const std::set<std::string> paths = Paths();
    for (const MediaObject& o : cat.objects) {
        // Only photos (type 2, stored under ph) are expected to have thumbnail objects.
        if (o.catalogType != 2) continue;
        const std::string t = "ph/t/" + ca_ + "/co" + o.collectionId + "/" + Base64Url(o.objectId) + ".jpg";
        EXPECT_TRUE(paths.count(t) || paths.count("/" + t)) << t;
    }

    // Fetched back into a metadata folder, the daemon's reader finds every object.
    CloudClient reader(*CloudEndpoints::FromServicesJson(cloud_->ServicesJson()));
    ASSERT_EQ(reader.SignIn("kim", "pw", "reader"), 0);
    const std::string root = dir_.sub("mm");
    for (const auto& [key, ts] : collections) {
        char name[64];
        // Rebuilds the name that Collections() took apart, with the timestamp again as 16 hex
        // digits. The buffer holds collection ids of up to 44 characters; a longer one would be
        // cut and the Get below would ask for a wrong path.
        std::snprintf(name, sizeof name, "m_%s_%016llx", key.second.c_str(), static_cast<unsigned long long>(ts));
        const std::string rel = key.first + "/i/" + ca_ + "/" + name;
        std::string bytes;
        ASSERT_EQ(reader.Get(pc_->MetadataDataset(), rel, &bytes), 0) << rel;
        fs::create_directories(root + "/" + key.first + "/i/" + ca_);
        ASSERT_TRUE(zqe_test::WriteFile(root + "/" + rel, bytes));
    }
    size_t total = 0;
    for (auto type : {media_metadata::MM_CATALOG_MUSIC, media_metadata::MM_CATALOG_PHOTO, media_metadata::MM_CATALOG_VIDEO}) {
        // A new cache for each type, so that total adds up each type's objects once.
        media_metadata::MediaMetadataCache cache;
        ASSERT_EQ(readHelper(cache, root, type, pc_->DeviceId(), std::nullopt, std::nullopt, true), 0) << type;
        for (const auto& [id, cdo] : cache.objectMap) {
            const MediaObject* o = cat.Find(id);
            ASSERT_NE(o, nullptr) << id;
            EXPECT_EQ(cache.objectCollectionMap.at(id), o->collectionId);
            // Compares the serialized records, so a difference in any field shows, not just in the
            // id.
            EXPECT_EQ(cdo.SerializeAsString(), o->cdo.SerializeAsString());
        }
        total += cache.objectMap.size();
    }
    // The loop proves that what was read is in the catalog; the total covers the other direction,
    // that nothing in the catalog went unread.
    EXPECT_EQ(total, cat.objects.size());
}

TEST_F(PcCloudTest, FolderChangePublishesNewFilesWithANewTimestamp) {
    const auto before = Collections();
    const uint64_t first = pc_->LastTimestamp();
    EXPECT_EQ(pc_->Publish(), 0);  // nothing changed
    // Timestamps are part of the comparison, so rewriting unchanged files would fail here too.
    EXPECT_EQ(Collections(), before);

    ASSERT_TRUE(zqe_test::WriteFile(dir_.sub("pc") + "/Photos/Holiday/sunset.jpg",
                                    MakeJpeg(80, 60, 42, "2024:07:16 21:00:00")));
    ASSERT_EQ(pc_->Publish(), 1);
    EXPECT_GT(pc_->LastTimestamp(), first);
    const auto after = Collections();
    // The new photo joins an existing collection, so the number of collections stays the same.
    // With equal counts, before.at(key) below throws if one collection was swapped for another.
    ASSERT_EQ(after.size(), before.size());
    int newer = 0;
    for (const auto& [key, ts] : after) {
        // Collections the change did not touch keep their old file and timestamp; only the photo
        // collection may differ.
        if (ts == before.at(key)) continue;
        ++newer;
        EXPECT_EQ(ts, pc_->LastTimestamp());
        EXPECT_EQ(key.first, "ph");
    }
    EXPECT_EQ(newer, 1);

    // A removed folder's collection goes away.
    fs::remove_all(dir_.sub("pc") + "/Videos");
    // Publish returns 0 although a collection disappears: in this test the result counts files
    // newly published, not removals.
    EXPECT_EQ(pc_->Publish(), 0);
    for (const auto& [key, ts] : Collections()) EXPECT_NE(key.first, "vi");
}

}  // namespace
}  // namespace zqe_pc
