# The storage directory service's records, requests and responses.
zqe_add_proto_library(vplex_proto_vsds
  PROTOS ${CMAKE_CURRENT_LIST_DIR}/vplex_vs_directory_service_types.proto
  DEPS vplex_proto)
