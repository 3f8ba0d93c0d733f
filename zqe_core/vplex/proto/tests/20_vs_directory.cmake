# Tests of the storage directory service schema.
zqe_add_test(vplex_proto_vsds_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/vs_directory_schema_test.cc
  LIBS vplex_proto_vsds)
