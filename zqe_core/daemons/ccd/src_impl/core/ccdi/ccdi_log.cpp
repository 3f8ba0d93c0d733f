/*
 * Frames an operation with two debug log calls: the constructor reports the request, and the
 * destructor reads the result code through its pointer and reports it with the response.
 */
#include "ccdi_log.hpp"

#include "ccd_core.hpp"
#include "ccdi_rpc.pb.h"
#include "rpc.pb.h"

CcdiRpcLog::CcdiRpcLog(const char* method, const google::protobuf::Message& request,
                       const google::protobuf::Message* response, const int* rc)
    : method_(method), response_(response), rc_(rc) {
    CCDProtobufRpcDebugRequestCallback(method_, true, request);
}

CcdiRpcLog::~CcdiRpcLog() {
    RpcStatus status;
    // The RPC itself counts as OK; the operation's own code goes into the app status.
    status.set_status(RpcStatus::OK);
    status.set_appstatus(*rc_);
    static const ccd::NoParamResponse kNoParam;
    CCDProtobufRpcDebugResponseCallback(method_, status, response_ != nullptr ? response_ : &kNoParam);
}
