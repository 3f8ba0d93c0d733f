zqe_add_test(vplex_proto_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/service_schemas_test.cc
  LIBS vplex_proto)
