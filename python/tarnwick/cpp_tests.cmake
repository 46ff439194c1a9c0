# C++ tests of the Python module's sources that need no interpreter (schema JSON, handle state).
# Included from the root CMakeLists.txt when tests are built; the module itself is built by
# python/tarnwick/CMakeLists.txt.
find_package(GTest REQUIRED)
include(GoogleTest)
add_executable(tarnwick_schema_json_tests
  ${CMAKE_CURRENT_LIST_DIR}/src/convert/schema_json.cc
  ${CMAKE_CURRENT_LIST_DIR}/tests_cpp/schema_json_test.cc)
target_include_directories(tarnwick_schema_json_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/src)
target_link_libraries(tarnwick_schema_json_tests PRIVATE tarnwick_core GTest::gtest GTest::gtest_main)
gtest_discover_tests(tarnwick_schema_json_tests DISCOVERY_TIMEOUT 60)

# The handle state: gate, locks and transaction protocols over real engine databases.
add_executable(tarnwick_handle_state_tests
  ${CMAKE_CURRENT_LIST_DIR}/src/handle/handle_state.cc
  ${CMAKE_CURRENT_LIST_DIR}/tests_cpp/handle_state_test.cc)
target_include_directories(tarnwick_handle_state_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/src)
# A test build of the handle state: it counts its contended acquisitions.
target_compile_definitions(tarnwick_handle_state_tests PRIVATE TARNWICK_TEST_BUILD)
target_link_libraries(tarnwick_handle_state_tests PRIVATE tarnwick_core GTest::gtest GTest::gtest_main)
gtest_discover_tests(tarnwick_handle_state_tests DISCOVERY_TIMEOUT 60)
