# The fault tests: the cloud and the devices as processes, killed and started again.
zqe_add_test(zqe_device_faults_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/device_faults_test.cc ${CMAKE_CURRENT_LIST_DIR}/device_faults_peers.cc
  LIBS zqe_pc_lib zqe_test_support nlohmann_json::nlohmann_json OpenSSL::Crypto)
if(TARGET zqe_device_faults_tests)
  target_compile_definitions(zqe_device_faults_tests PRIVATE
    ZQE_DEVICE_BINARY="$<TARGET_FILE:zqe_device>" ZQE_CLOUD_BINARY="$<TARGET_FILE:zqe_cloud>")
  add_dependencies(zqe_device_faults_tests zqe_device zqe_cloud)
endif()
