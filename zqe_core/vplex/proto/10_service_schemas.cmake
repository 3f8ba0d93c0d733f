# The cloud's service schemas (identity, update, common types, notifications,
# shared credentials, media metadata, local RPC envelope), compiled into one library.
zqe_add_proto_library(vplex_proto
  PROTOS
    ${CMAKE_CURRENT_LIST_DIR}/vplex_common_types.proto
    ${CMAKE_CURRENT_LIST_DIR}/vplex_ias_service_types.proto
    ${CMAKE_CURRENT_LIST_DIR}/vplex_nus_service_types.proto
    ${CMAKE_CURRENT_LIST_DIR}/vplex_ans_message.proto
    ${CMAKE_CURRENT_LIST_DIR}/vplex_sync_agent_notifier.proto
    ${CMAKE_CURRENT_LIST_DIR}/vplex_shared_credential.proto
    ${CMAKE_CURRENT_LIST_DIR}/media_metadata_types.proto
    ${CMAKE_CURRENT_LIST_DIR}/rpc.proto)
