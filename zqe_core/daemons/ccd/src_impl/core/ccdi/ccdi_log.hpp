// The request and response logs that frame every CCDI operation.
#ifndef ZQE_CCDI_LOG_HPP
#define ZQE_CCDI_LOG_HPP

#include <string>

#include <google/protobuf/message.h>

// Logs the request at construction and, at scope exit, the response with the code that
// *rc holds then (`response` null: the empty no-parameter response). Not copyable.
class CcdiRpcLog {
public:
    CcdiRpcLog(const char* method, const google::protobuf::Message& request, const google::protobuf::Message* response,
               const int* rc);
    ~CcdiRpcLog();
    CcdiRpcLog(const CcdiRpcLog&) = delete;
    CcdiRpcLog& operator=(const CcdiRpcLog&) = delete;

private:
    std::string method_;
    const google::protobuf::Message* response_;
    const int* rc_;
};

#endif
