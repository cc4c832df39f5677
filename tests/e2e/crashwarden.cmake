# crashwarden end to end (included by CMakeLists.txt).

# crashwarden: a host program that dlopens the library, and the tests that
# run it.
add_executable(crashwarden_e2e_child crashwarden_child.cc)
target_include_directories(crashwarden_e2e_child PRIVATE ${CMAKE_SOURCE_DIR}/include)
target_link_libraries(crashwarden_e2e_child PRIVATE ${CMAKE_DL_LIBS})
add_dependencies(crashwarden_e2e_child crashwarden)

if(RB_SANITIZE)
  set(crashwarden_e2e_sanitize "-fsanitize=${RB_SANITIZE}")
else()
  set(crashwarden_e2e_sanitize "")
endif()
rb_test(NAME crashwarden_e2e_test SOURCES crashwarden_e2e_test.cc
  LIBS tests_support_net
  LABEL e2e TIMEOUT 300)
# Only the header-only minidump reader of the crash layer is used.
target_include_directories(crashwarden_e2e_test PRIVATE ${CMAKE_SOURCE_DIR})
target_compile_definitions(crashwarden_e2e_test PRIVATE
  CRASHWARDEN_LIBRARY="$<TARGET_FILE:crashwarden>"
  CRASHWARDEN_CHILD="$<TARGET_FILE:crashwarden_e2e_child>"
  CMAKE_COMMAND="${CMAKE_COMMAND}"
  BUILD_DIR="${CMAKE_BINARY_DIR}"
  C_COMPILER="${CMAKE_C_COMPILER}"
  CXX_COMPILER="${CMAKE_CXX_COMPILER}"
  SANITIZE_FLAGS="${crashwarden_e2e_sanitize}")
add_dependencies(crashwarden_e2e_test crashwarden crashwarden_e2e_child
  port_crashpad_handler_exe)

# The demo host's crash stage, run alone against its own report server.
add_test(NAME crashwarden_demo_crash_stage
  COMMAND crash_demo $<TARGET_FILE:crashwarden>)
set_tests_properties(crashwarden_demo_crash_stage PROPERTIES
  LABELS e2e TIMEOUT 120
  PASS_REGULAR_EXPRESSION "counts for CVRS_CRASHPAD_PENDING/UPLOADED/SKIPPED: 0 2 0")
