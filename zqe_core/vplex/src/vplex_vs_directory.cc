/*
 * Sends directory-service requests over SOAP, one typed function per operation. A caller makes a
 * proxy for a host and port, passes it with a time-out to the calls, and destroys it when done.
 * Each operation hands VPLSoap_RunOperation the shared service description, its own name, the
 * writer that turns its input into XML and the parse state type for the answer, then returns the
 * int result unchanged. Nothing is kept here between calls: the proxy belongs to the caller and
 * the description is constant.
 */
#include "vplex_vs_directory.h"

#include "vplex_soap_operation.h"
#include "vplex_vs_directory_service_types_xml.h"

namespace {

// Filled by position, so the values must stay in the order of VPLSoapService's fields. The two
// patterns take the operation's name in place of %s: "AddDataSet" gives AddDataSetInput and
// AddDataSetOutput, which are also the names of the message types.
const VPLSoapService kVsds = {
    VPLVSDIRECTORY_NAMESPACE, VPLVSDIRECTORY_PORT_NAME, "%sInput", "%sOutput", VPLTRACE_SUBGRP_VSDS,
    "error",                  "errorCode",              "errorDetail", false,
};

}  // namespace

using namespace vplex::vsDirectory;

// The caller chooses only host and port; the path is fixed here, so a proxy made by this function
// is bound to the directory service.
int VPLVsDirectory_CreateProxy(const char* host, uint16_t port, VPLSoapProxy** proxy) {
    return VPLSoap_CreateProxy(host, port, VPLVSDIRECTORY_SERVICE_PATH, proxy);
}

// The pointer comes by value: the caller's variable still holds the old address afterwards and
// must not be used again.
int VPLVsDirectory_DestroyProxy(VPLSoapProxy* proxy) { return VPLSoap_DestroyProxy(proxy); }

int VPLVsDirectory_AddDataSet(VPLSoapProxy* proxy, VPLTime_t timeout, const AddDataSetInput& input,
                              AddDataSetOutput* output) {
    // __func__ has to be passed from here, since inside the template it would name the template
    // function and not the public call.
    return VPLSoap_RunOperation<ParseStateAddDataSetOutput>(proxy, kVsds, "AddDataSet", __func__, timeout, input,
                                                            writeAddDataSetInput, output);
}

int VPLVsDirectory_AddDatasetSubscription(VPLSoapProxy* proxy, VPLTime_t timeout,
                                          const AddDatasetSubscriptionInput& input,
                                          AddDatasetSubscriptionOutput* output) {
    // The name is spelled "Dataset" here but "DataSet" in AddDataSet. XML names are
    // case-sensitive, so neither string may be adapted to the other.
    return VPLSoap_RunOperation<ParseStateAddDatasetSubscriptionOutput>(
        proxy, kVsds, "AddDatasetSubscription", __func__, timeout, input, writeAddDatasetSubscriptionInput, output);
}

int VPLVsDirectory_DeleteSubscriptions(VPLSoapProxy* proxy, VPLTime_t timeout, const DeleteSubscriptionsInput& input,
                                       DeleteSubscriptionsOutput* output) {
    return VPLSoap_RunOperation<ParseStateDeleteSubscriptionsOutput>(
        proxy, kVsds, "DeleteSubscriptions", __func__, timeout, input, writeDeleteSubscriptionsInput, output);
}

int VPLVsDirectory_GetCloudInfo(VPLSoapProxy* proxy, VPLTime_t timeout, const GetCloudInfoInput& input,
                                GetCloudInfoOutput* output) {
    return VPLSoap_RunOperation<ParseStateGetCloudInfoOutput>(proxy, kVsds, "GetCloudInfo", __func__, timeout, input,
                                                              writeGetCloudInfoInput, output);
}

int VPLVsDirectory_LinkDevice(VPLSoapProxy* proxy, VPLTime_t timeout, const LinkDeviceInput& input,
                              LinkDeviceOutput* output) {
    return VPLSoap_RunOperation<ParseStateLinkDeviceOutput>(proxy, kVsds, "LinkDevice", __func__, timeout, input,
                                                            writeLinkDeviceInput, output);
}

int VPLVsDirectory_UnlinkDevice(VPLSoapProxy* proxy, VPLTime_t timeout, const UnlinkDeviceInput& input,
                                UnlinkDeviceOutput* output) {
    // Differs from LinkDevice in the message types, the parse state, the name and the writer,
    // which must all change together; the name is a plain string that the compiler cannot match
    // against the rest.
    return VPLSoap_RunOperation<ParseStateUnlinkDeviceOutput>(proxy, kVsds, "UnlinkDevice", __func__, timeout, input,
                                                              writeUnlinkDeviceInput, output);
}

int VPLVsDirectory_SetDeviceName(VPLSoapProxy* proxy, VPLTime_t timeout, const SetDeviceNameInput& input,
                                 SetDeviceNameOutput* output) {
    return VPLSoap_RunOperation<ParseStateSetDeviceNameOutput>(proxy, kVsds, "SetDeviceName", __func__, timeout,
                                                               input, writeSetDeviceNameInput, output);
}

// Read into an output of its own like every other operation: reading straight into the
// caller's message would let a field the caller's output already holds (its `error`, from
// an earlier call) turn a valid answer into a duplicate-field failure, and would leave a
// failed answer behind in the caller's message.
int VPLVsDirectory_UpdateDeviceInfo(VPLSoapProxy* proxy, VPLTime_t timeout, const UpdateDeviceInfoInput& input,
                                    UpdateDeviceInfoOutput* output) {
    return VPLSoap_RunOperation<ParseStateUpdateDeviceInfoOutput>(proxy, kVsds, "UpdateDeviceInfo", __func__, timeout,
                                                                  input, writeUpdateDeviceInfoInput, output);
}

int VPLVsDirectory_GetUserStorageAddress(VPLSoapProxy* proxy, VPLTime_t timeout,
                                         const GetUserStorageAddressInput& input,
                                         GetUserStorageAddressOutput* output) {
    // The parse state type appears in none of the arguments, so it cannot be deduced and must be
    // named explicitly.
    return VPLSoap_RunOperation<ParseStateGetUserStorageAddressOutput>(
        proxy, kVsds, "GetUserStorageAddress", __func__, timeout, input, writeGetUserStorageAddressInput, output);
}
