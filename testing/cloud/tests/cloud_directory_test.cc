// The directory service through the project's directory proxy: two devices of one user
// registered and linked, a dataset and a subscription, unlinking.
#include "cloud_fixture.h"

namespace zqe_cloud_test {
namespace {

namespace vsd = vplex::vsDirectory;
using json = nlohmann::ordered_json;

// Both helpers fill a request from a Device, and their optional rc decides who judges the result.
// Without it a nonzero code is recorded as a test failure; with it the caller receives the code
// and must check it, which is how the tests expect a refusal.
class CloudDirectoryTest : public CloudTest {
protected:
    // The session comes from the device's handle and ticket while the user and device ids are
    // copied separately, so a test can build a mismatched request by changing one field in a copy
    // of a Device.
    vsd::GetCloudInfoOutput CloudInfo(const Device& d, int* rc = nullptr) {
        vsd::GetCloudInfoInput in;
        *in.mutable_session() = Session(d);
        in.set_userid(d.userId);
        in.set_deviceid(d.deviceId);
        in.set_version("4.0");
        vsd::GetCloudInfoOutput out;
        const int result = VPLVsDirectory_GetCloudInfo(vsds_, kTimeout, in, &out);
        // A caller that passes rc should read it before the returned output, because a failed call
        // is not reported here.
        if (rc) *rc = result;
        else EXPECT_EQ(result, 0);
        return out;
    }
    // Creates the dataset on storage cluster 1, the cluster whose host name the first test later
    // expects in the listing. The returned id is what subscriptions and uploads refer to.
    uint64_t AddDataset(const Device& d, const std::string& name, vsd::DatasetType type, int* rc = nullptr) {
        vsd::AddDataSetInput in;
        *in.mutable_session() = Session(d);
        in.set_userid(d.userId);
        in.set_datasetname(name);
        in.set_datasettypeid(type);
        in.set_storageclusterid(1);
        in.set_version("3.0");
        vsd::AddDataSetOutput out;
        const int result = VPLVsDirectory_AddDataSet(vsds_, kTimeout, in, &out);
        if (rc) *rc = result;
        else EXPECT_EQ(result, 0);
        return out.datasetid();
    }
};

TEST_F(CloudDirectoryTest, TwoLinkedDevicesADatasetAndASubscription) {
    ASSERT_TRUE(cloud_->CreateUser("kim", "pw"));
    Device phone = SignIn("kim", "pw");
    Device tablet = SignIn("kim", "pw");
    // SignIn registers a new virtual device on each call, so signing in twice under one name gives
    // two device ids and one user id. The other tests build on this.
    ASSERT_NE(phone.deviceId, tablet.deviceId);
    EXPECT_EQ(phone.userId, tablet.userId);
    EXPECT_EQ(CloudInfo(phone).devices_size(), 0);  // registered, not linked yet
    Link(phone, "Kim's phone");
    Link(tablet, "Kim's tablet");

    const uint64_t notes = AddDataset(phone, "Notes", vsd::USER_CONTENT_METADATA);
    // This stops the test at once because the id is used for the subscription and compared with
    // the listing below.
    ASSERT_NE(notes, 0u);
    int rc = 0;
    // The request comes from the other device, so the refusal shows that a dataset name is taken
    // for the whole user and not per device.
    AddDataset(tablet, "Notes", vsd::USER_CONTENT_METADATA, &rc);
    EXPECT_EQ(rc, -32285);  // the dataset exists already

    vsd::AddDatasetSubscriptionInput sub;
    *sub.mutable_session() = Session(tablet);
    sub.set_userid(tablet.userId);
    sub.set_deviceid(tablet.deviceId);
    sub.set_datasetid(notes);
    sub.set_role(vsd::CONSUMER);
    vsd::AddDatasetSubscriptionOutput subOut;
    ASSERT_EQ(VPLVsDirectory_AddDatasetSubscription(vsds_, kTimeout, sub, &subOut), 0);

    const vsd::GetCloudInfoOutput info = CloudInfo(tablet);
    ASSERT_EQ(info.devices_size(), 2);
    // The listing is expected in the order of linking: the phone at index 0, the tablet at index
    // 1.
    EXPECT_EQ(info.devices(0).deviceid(), phone.deviceId);
    EXPECT_EQ(info.devices(0).devicename(), "Kim's phone");
    // The tablet is listed as a phone too, since Link sends that class for whatever device it is
    // given.
    EXPECT_EQ(info.devices(1).deviceclass(), "Phone");
    ASSERT_EQ(info.datasets_size(), 1);
    EXPECT_EQ(info.datasets(0).datasetname(), "Notes");
    EXPECT_EQ(info.datasets(0).datasettype(), vsd::USER_CONTENT_METADATA);
    EXPECT_EQ(info.datasets(0).storageclusterhostname(), cloud_->ClusterHost(1));
    EXPECT_EQ(info.datasets(0).storageclusterport(), cloud_->Ports().vcs);
    ASSERT_EQ(info.subscriptions_size(), 1);
    EXPECT_EQ(info.subscriptions(0).datasetid(), notes);
    // One storage assignment exists although no storage node was registered. Its cluster id feeds
    // the address request below.
    ASSERT_EQ(info.storageassignments_size(), 1);
    EXPECT_EQ(CloudInfo(phone).subscriptions_size(), 0);  // subscriptions are per device

    vsd::GetUserStorageAddressInput addr;
    *addr.mutable_session() = Session(phone);
    addr.set_userid(phone.userId);
    addr.set_storageclusterid(info.storageassignments(0).storageclusterid());
    vsd::GetUserStorageAddressOutput addrOut;
    ASSERT_EQ(VPLVsDirectory_GetUserStorageAddress(vsds_, kTimeout, addr, &addrOut), 0);
    EXPECT_EQ(addrOut.proxyport(), cloud_->Ports().pxd);

    // The subscription was added by dataset id but is deleted by dataset name. The dataset itself
    // stays, as the count of one at the end of the test confirms.
    vsd::DeleteSubscriptionsInput del;
    *del.mutable_session() = Session(tablet);
    del.set_userid(tablet.userId);
    del.set_deviceid(tablet.deviceId);
    del.add_datasetnames("Notes");
    vsd::DeleteSubscriptionsOutput delOut;
    ASSERT_EQ(VPLVsDirectory_DeleteSubscriptions(vsds_, kTimeout, del, &delOut), 0);
    EXPECT_EQ(CloudInfo(tablet).subscriptions_size(), 0);

    // DescribeUser asks the cloud object directly, so these counts check its state without going
    // through the directory proxy.
    const nlohmann::ordered_json user = *cloud_->DescribeUser("kim");
    EXPECT_EQ(user.at("devices").size(), 2u);
    EXPECT_EQ(user.at("datasets").size(), 1u);
}

TEST_F(CloudDirectoryTest, UnlinkingADeviceEndsItsSessions) {
    ASSERT_TRUE(cloud_->CreateUser("kim", "pw"));
    Device phone = SignIn("kim", "pw");
    Device tablet = SignIn("kim", "pw");
    Link(phone, "phone");
    Link(tablet, "tablet");

    // The session is the phone's while the device id is the tablet's: one linked device may unlink
    // another of the same user.
    vsd::UnlinkDeviceInput in;
    *in.mutable_session() = Session(phone);
    in.set_userid(phone.userId);
    in.set_deviceid(tablet.deviceId);
    vsd::UnlinkDeviceOutput out;
    ASSERT_EQ(VPLVsDirectory_UnlinkDevice(vsds_, kTimeout, in, &out), 0);
    EXPECT_EQ(CloudInfo(phone).devices_size(), 1);
    int rc = 0;
    // The tablet still sends the handle and ticket it signed in with, so the refusal comes from
    // the unlinking. The code differs from the -32202 that an expired session gets.
    CloudInfo(tablet, &rc);
    EXPECT_EQ(rc, -32283);
}

TEST_F(CloudDirectoryTest, NinthDeviceOfAnotherMakerIsRefused) {
    ASSERT_TRUE(cloud_->CreateUser("kim", "pw"));
    // Link sends isnorvel as false, so these eight devices, 0 to 7, each count and fill the
    // default limit.
    for (int i = 0; i < 8; ++i) Link(SignIn("kim", "pw"), "device " + std::to_string(i));
    Device ninth = SignIn("kim", "pw");
    // The request is built by hand because Link asserts success and could not expect a refusal.
    vsd::LinkDeviceInput in;
    *in.mutable_session() = Session(ninth);
    in.set_userid(ninth.userId);
    in.set_deviceid(ninth.deviceId);
    in.set_deviceclass("Phone");
    in.set_isnorvel(false);
    vsd::LinkDeviceOutput out;
    EXPECT_EQ(VPLVsDirectory_LinkDevice(vsds_, kTimeout, in, &out), -32240);
    // The same request goes out again with one flag changed, so that flag alone turns the refusal
    // into a success.
    in.set_isnorvel(true);  // the maker's own devices do not count
    EXPECT_EQ(VPLVsDirectory_LinkDevice(vsds_, kTimeout, in, &out), 0);
}

// With the first-device rule switched on and a cap of three linked devices: a first
// device of another maker is refused (2239), the maker's is linked, a device linked again
// counts once, and the fourth distinct device is refused (2262) whoever made it.
TEST_F(CloudDirectoryTest, FirstDeviceRuleAndDeviceCap) {
    // SetUp has already started a cloud with default options. It has to be stopped before the
    // object is replaced, because StopCloud destroys the proxies made for it and calls Stop on it.
    // StartCloud then creates new proxies from the new cloud's host and ports.
    StopCloud();
    zqe_cloud::CloudOptions options{dir_.sub("cloud")};
    options.maxLinkedDevices = 3;
    options.firstDeviceMustBeMakers = true;
    cloud_ = std::make_unique<zqe_cloud::LoopbackCloud>(options);
    StartCloud();
    ASSERT_TRUE(cloud_->CreateUser("kim", "pw"));
    // Returns the directory's code instead of asserting, so one helper serves both accepted and
    // refused links, and takes the maker flag that Link fixes to false.
    auto link = [&](const Device& d, bool makers) {
        vsd::LinkDeviceInput in;
        *in.mutable_session() = Session(d);
        in.set_userid(d.userId);
        in.set_deviceid(d.deviceId);
        in.set_deviceclass("Phone");
        in.set_isnorvel(makers);
        vsd::LinkDeviceOutput out;
        return VPLVsDirectory_LinkDevice(vsds_, kTimeout, in, &out);
    };
    Device first = SignIn("kim", "pw");
    // The refused attempt links nothing, so the next call with the same device still falls under
    // the first-device rule and passes because of its flag.
    EXPECT_EQ(link(first, false), -32239);
    EXPECT_EQ(link(first, true), 0);
    // Signing in is not bounded by the cap: four devices are registered here and the limit of
    // three applies when they are linked.
    Device second = SignIn("kim", "pw"), third = SignIn("kim", "pw"), fourth = SignIn("kim", "pw");
    EXPECT_EQ(link(second, false), 0);  // not the first any more
    EXPECT_EQ(link(third, false), 0);
    EXPECT_EQ(link(third, false), 0);   // linked again: still three
    EXPECT_EQ(link(fourth, false), -32262);
    // The maker flag does not help here, unlike with the limit of eight in the test above.
    EXPECT_EQ(link(fourth, true), -32262);
    // The three are the first, second and third device; neither the repeated link nor the refused
    // ones added an entry.
    EXPECT_EQ(CloudInfo(first).devices_size(), 3);
}

// A storage node registered through the control interface is listed to the user's other
// devices as a storage assignment of type 1 (id = the node's device id) with its routes,
// features and access handle; its address comes from its own routes; the other devices
// hear of it; removing it takes it out of the list.
TEST_F(CloudDirectoryTest, StorageNodeIsListedWithItsRoutesAndAddress) {
    ASSERT_TRUE(cloud_->CreateUser("kim", "pw"));
    Device phone = SignIn("kim", "pw");
    Device pc = SignIn("kim", "pw");
    Link(phone, "phone");
    Link(pc, "pc");
    // The control interface is reached over plain HTTP on the loopback address, not through the
    // HTTPS URLs used for the storage service.
    const std::string control = "http://127.0.0.1:" + std::to_string(cloud_->Ports().control);
    // The brace nesting decides the JSON shape. A list made up of pairs that start with a string
    // becomes an object, so each route is an object, while the list around the two routes becomes
    // an array.
    const nlohmann::ordered_json request{
        {"name", "kim"},
        {"device_id", pc.deviceId},
        {"storage_name", "Kim's PC"},
        {"media_server", true},
        {"routes",
         {{{"route_type", "DIRECT_INTERNAL"}, {"server", "127.0.0.1"}, {"port", 40123}, {"port_type", "PORT_VISTEL"}},
          {{"route_type", "PROXY"}, {"server", "127.0.0.1"}, {"port", cloud_->Ports().pxd}, {"port_type", "PORT_VISTEL"}}}}};
    std::string body;
    int status = 0;
    // HttpPost returns the client's own error and delivers the HTTP status separately. Both need a
    // check, since a refused request also returns 0, as the 404 further down shows.
    ASSERT_EQ(HttpPost(control + "/storage_nodes", request.dump(), &body, &status), 0);
    ASSERT_EQ(status, 200) << body;
    const nlohmann::ordered_json access = nlohmann::ordered_json::parse(body);
    const uint64_t handle = access.at("access_handle").get<uint64_t>();
    EXPECT_NE(handle, 0u);

    vsd::GetCloudInfoOutput info = CloudInfo(phone);
    // Index 0 is the assignment a user has without any node; the registered node follows at index
    // 1.
    ASSERT_EQ(info.storageassignments_size(), 2);
    // This reference points into info, so info must stay alive and unchanged while node is read.
    const vsd::UserStorage& node = info.storageassignments(1);
    EXPECT_EQ(node.storageclusterid(), pc.deviceId);
    EXPECT_EQ(node.storagetype(), 1);
    EXPECT_EQ(node.storagename(), "Kim's PC");
    EXPECT_TRUE(node.featuremediaserverenabled());
    // The request did not mention remote file access, and a feature left out is listed as off.
    EXPECT_FALSE(node.featureremotefileaccessenabled());
    EXPECT_EQ(node.accesshandle(), handle);
    // The directory delivers the ticket as raw bytes and the control interface as base64 text, so
    // the raw form is encoded before the two are compared.
    EXPECT_EQ(Base64(node.devspecaccessticket()), access.at("access_ticket").get<std::string>());
    ASSERT_EQ(node.storageaccess_size(), 2);
    EXPECT_EQ(node.storageaccess(0).routetype(), vsd::DIRECT_INTERNAL);
    EXPECT_EQ(node.storageaccess(0).server(), "127.0.0.1");
    ASSERT_EQ(node.storageaccess(0).ports_size(), 1);
    EXPECT_EQ(node.storageaccess(0).ports(0).porttype(), vsd::PORT_VISTEL);
    EXPECT_EQ(node.storageaccess(0).ports(0).port(), 40123);
    EXPECT_EQ(node.storageaccess(1).routetype(), vsd::PROXY);

    vsd::GetUserStorageAddressInput addr;
    *addr.mutable_session() = Session(phone);
    addr.set_userid(phone.userId);
    // A node's cluster id is its device id, so the address call used for a cluster in the first
    // test also answers for a node.
    addr.set_storageclusterid(pc.deviceId);
    vsd::GetUserStorageAddressOutput addrOut;
    ASSERT_EQ(VPLVsDirectory_GetUserStorageAddress(vsds_, kTimeout, addr, &addrOut), 0);
    // With a single direct route, the direct and the internal direct address both come from it,
    // while the proxy port matches the PROXY route.
    EXPECT_EQ(addrOut.directaddress(), "127.0.0.1");
    EXPECT_EQ(addrOut.directport(), 40123);
    EXPECT_EQ(addrOut.internaldirectaddress(), "127.0.0.1");
    EXPECT_EQ(addrOut.proxyport(), cloud_->Ports().pxd);
    EXPECT_EQ(addrOut.accesshandle(), handle);

    const nlohmann::ordered_json described = *cloud_->DescribeUser("kim");
    ASSERT_EQ(described.at("storage_nodes").size(), 1u);
    EXPECT_EQ(described.at("storage_nodes")[0].at("device"), pc.deviceId);
    EXPECT_EQ(described.at("storage_nodes")[0].at("routes")[0].at("port"), 40123);

    // A route of an unknown kind, another user's device and an unknown user are refused.
    nlohmann::ordered_json bad = request;
    // The copy differs from the accepted request in this one value, so the 404 is due to the route
    // kind.
    bad["routes"][0]["route_type"] = "TELEPORT";
    ASSERT_EQ(HttpPost(control + "/storage_nodes", bad.dump(), &body, &status), 0);
    EXPECT_EQ(status, 404);
    ASSERT_TRUE(cloud_->CreateUser("lee", "pw"));
    // The second user exists by now, so the refusal is about the device belonging to somebody else
    // and not about an unknown name.
    EXPECT_FALSE(cloud_->RegisterStorageNode("lee", zqe_cloud::StorageNode{pc.deviceId, "not lee's", {}, false, false}));

    ASSERT_EQ(HttpPost(control + "/storage_nodes/remove",
                       nlohmann::ordered_json{{"name", "kim"}, {"device_id", pc.deviceId}}.dump(), &body, &status),
              0);
    EXPECT_EQ(status, 200);
    // The count falls from two back to one, the assignment that was there before the node.
    EXPECT_EQ(CloudInfo(phone).storageassignments_size(), 1);
    // The node is already gone, and a second removal reports false.
    EXPECT_FALSE(cloud_->RemoveStorageNode("kim", pc.deviceId));
}

TEST_F(CloudDirectoryTest, RenamedAndUpdatedDeviceIsListedSo) {
    ASSERT_TRUE(cloud_->CreateUser("kim", "pw"));
    Device phone = SignIn("kim", "pw");
    Link(phone, "phone");
    vsd::SetDeviceNameInput name;
    *name.mutable_session() = Session(phone);
    name.set_userid(phone.userId);
    name.set_deviceid(phone.deviceId);
    // The ampersand has a special meaning in the XML that a SOAP request travels in, so the name
    // comes back unchanged only if it is escaped and unescaped correctly on the way.
    name.set_devicename("Kim & Lee's phone");
    vsd::SetDeviceNameOutput nameOut;
    ASSERT_EQ(VPLVsDirectory_SetDeviceName(vsds_, kTimeout, name, &nameOut), 0);
    vsd::UpdateDeviceInfoInput info;
    *info.mutable_session() = Session(phone);
    info.set_userid(phone.userId);
    info.set_deviceid(phone.deviceId);
    // Replaces the "iOS 9.3" that Link sent, so the later check can tell the update from the
    // original value.
    info.set_osversion("iOS 10.0");
    info.set_buildinfo("4.3.0");
    vsd::UpdateDeviceInfoOutput infoOut;
    ASSERT_EQ(VPLVsDirectory_UpdateDeviceInfo(vsds_, kTimeout, info, &infoOut), 0);
    const vsd::GetCloudInfoOutput out = CloudInfo(phone);
    ASSERT_EQ(out.devices_size(), 1);
    EXPECT_EQ(out.devices(0).devicename(), "Kim & Lee's phone");
    EXPECT_EQ(out.devices(0).osversion(), "iOS 10.0");
    EXPECT_EQ(out.devices(0).buildinfo(), "4.3.0");
    EXPECT_EQ(out.devices(0).protocolversion(), "4");  // kept from the link
}

TEST_F(CloudDirectoryTest, RequestsOfAnotherUserOrWithAForgedTicketAreRefused) {
    ASSERT_TRUE(cloud_->CreateUser("kim", "pw"));
    ASSERT_TRUE(cloud_->CreateUser("lee", "pw2"));
    Device kim = SignIn("kim", "pw");
    Device lee = SignIn("lee", "pw2");
    Link(kim, "kim");

    // Session and user id match each other here; the device id is the one field that belongs to
    // another user.
    vsd::LinkDeviceInput steal;
    *steal.mutable_session() = Session(lee);
    steal.set_userid(lee.userId);
    steal.set_deviceid(kim.deviceId);  // not lee's device
    steal.set_deviceclass("Phone");
    vsd::LinkDeviceOutput out;
    EXPECT_EQ(VPLVsDirectory_LinkDevice(vsds_, kTimeout, steal, &out), -31004);

    Device forged = kim;
    // The forged ticket keeps the 20-byte length of a SHA-1 digest and the session handle stays
    // real, so the refusal turns on the ticket's bytes.
    forged.vsTicket = std::string(20, '\0');
    int rc = 0;
    CloudInfo(forged, &rc);
    EXPECT_EQ(rc, -32202);

    // A real session used for the wrong user gets -31004, the code of the foreign device above,
    // while a bad ticket or an ended session gets -32202.
    Device other = kim;
    other.userId = lee.userId;  // kim's session, lee's user
    CloudInfo(other, &rc);
    EXPECT_EQ(rc, -31004);

    // The result is the number of sessions ended: one, from this user's single sign-in.
    EXPECT_EQ(cloud_->ExpireSessions("kim"), 1);
    CloudInfo(kim, &rc);
    EXPECT_EQ(rc, -32202);
}

// With a device named, only that device's sessions end; the user's other device keeps
// its own, and an unknown device of the user expires nothing.
TEST_F(CloudDirectoryTest, ExpiringOneDeviceLeavesTheOthersSessions) {
    ASSERT_TRUE(cloud_->CreateUser("kim", "pw"));
    Device phone = SignIn("kim", "pw");
    Device tablet = SignIn("kim", "pw");
    Link(phone, "phone");
    Link(tablet, "tablet");
    int rc = 0;
    // The sum of two nonzero ids differs from both, even if it wraps around, so it names neither
    // of the user's devices.
    EXPECT_EQ(cloud_->ExpireSessions("kim", tablet.deviceId + phone.deviceId), 0);
    std::string body;
    int status = 0;
    const std::string url = "http://127.0.0.1:" + std::to_string(cloud_->Ports().control) + "/sessions/expire";
    // A device id that is not a number is answered with 400 and ends nothing: the next request
    // still finds the tablet's session to expire.
    ASSERT_EQ(HttpPost(url, R"({"name":"kim","device_id":"x"})", &body, &status), 0);
    EXPECT_EQ(status, 400);
    ASSERT_EQ(HttpPost(url, json{{"name", "kim"}, {"device_id", tablet.deviceId}}.dump(), &body, &status), 0);
    ASSERT_EQ(status, 200) << body;
    // The extra parentheses keep the preprocessor from splitting the macro's argument at the comma
    // inside the braces.
    EXPECT_EQ(json::parse(body), (json{{"expired", 1}}));
    CloudInfo(tablet, &rc);
    EXPECT_EQ(rc, -32202);
    CloudInfo(phone, &rc);
    EXPECT_EQ(rc, 0);
    // SignIn registers a virtual device anew and does not reuse the tablet's id, so the user id is
    // what gets compared.
    Device back = SignIn("kim", "pw");  // the expired device signs in again
    EXPECT_EQ(back.userId, tablet.userId);
}

}  // namespace
}  // namespace zqe_cloud_test
