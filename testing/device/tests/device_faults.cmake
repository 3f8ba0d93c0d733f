# The fault tests: the cloud and the devices as processes, killed and started again.
zqe_add_test(zqe_device_faults_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/device_faults_test.cc ${CMAKE_CURRENT_LIST_DIR}/device_faults_peers.cc
  LIBS zqe_device_driver zqe_pc_media zqe_test_support vplex OpenSSL::Crypto)
