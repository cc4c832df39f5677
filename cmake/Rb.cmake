# Project helpers: libraries, tests, protobuf schemas and export maps.

set(RB_GEN_DIR ${CMAKE_BINARY_DIR}/gen)
file(MAKE_DIRECTORY ${RB_GEN_DIR})

# rb_library(NAME <target> [WHOLE] SOURCES ... [DEPS ...] [PRIVATE_DEPS ...])
# A static library of one folder. WHOLE: linked as a whole archive into every
# binary that uses it (for units that only register themselves at load, such
# as generated protobuf code); it still appears once per binary.
function(rb_library)
  cmake_parse_arguments(A "WHOLE" "NAME" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  if(A_WHOLE)
    set(impl ${A_NAME}_objs)
    add_library(${impl} STATIC ${A_SOURCES})
    target_include_directories(${impl} PUBLIC ${CMAKE_SOURCE_DIR})
    target_link_libraries(${impl} PUBLIC ${A_DEPS} PRIVATE ${A_PRIVATE_DEPS})
    add_library(${A_NAME} INTERFACE)
    target_link_libraries(${A_NAME} INTERFACE "$<LINK_LIBRARY:WHOLE_ARCHIVE,${impl}>" ${A_DEPS})
    target_include_directories(${A_NAME} INTERFACE ${CMAKE_SOURCE_DIR})
  else()
    add_library(${A_NAME} STATIC ${A_SOURCES})
    target_include_directories(${A_NAME} PUBLIC ${CMAKE_SOURCE_DIR})
    target_link_libraries(${A_NAME} PUBLIC ${A_DEPS} PRIVATE ${A_PRIVATE_DEPS})
  endif()
endfunction()

# rb_proto_library(NAME <target> PROTOS a.proto ... [DEPS other_proto_targets])
# Generates C++ for schemas given relative to the repository root, so the
# names protobuf registers equal the import strings. The result is linked as a
# whole archive: every schema registers at load, one copy per binary.
function(rb_proto_library)
  cmake_parse_arguments(A "" "NAME" "PROTOS;DEPS" ${ARGN})
  set(srcs)
  foreach(p IN LISTS A_PROTOS)
    string(REGEX REPLACE "\\.proto$" "" base ${p})
    set(cc ${RB_GEN_DIR}/${base}.pb.cc)
    set(h ${RB_GEN_DIR}/${base}.pb.h)
    add_custom_command(
      OUTPUT ${cc} ${h}
      COMMAND protobuf::protoc
        --cpp_out=${RB_GEN_DIR}
        -I ${CMAKE_SOURCE_DIR}
        -I ${Protobuf_INCLUDE_DIR}
        ${p}
      DEPENDS ${CMAKE_SOURCE_DIR}/${p} protobuf::protoc
      WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
      COMMENT "protoc ${p}"
      VERBATIM)
    list(APPEND srcs ${cc})
  endforeach()
  set(impl ${A_NAME}_objs)
  add_library(${impl} STATIC ${srcs})
  # Generated code is not ours: its warnings (deprecated enum values) are not either.
  target_include_directories(${impl} SYSTEM PUBLIC ${RB_GEN_DIR})
  target_compile_options(${impl} PRIVATE -w)
  target_link_libraries(${impl} PUBLIC protobuf::libprotobuf ${A_DEPS})
  add_library(${A_NAME} INTERFACE)
  target_link_libraries(${A_NAME} INTERFACE "$<LINK_LIBRARY:WHOLE_ARCHIVE,${impl}>" protobuf::libprotobuf ${A_DEPS})
  target_include_directories(${A_NAME} SYSTEM INTERFACE ${RB_GEN_DIR})
endfunction()

# rb_test(NAME <target> SOURCES ... LIBS ... LABEL <area> [NO_MAIN])
# A GoogleTest binary; every test in it becomes a CTest test with the label.
function(rb_test)
  cmake_parse_arguments(A "NO_MAIN" "NAME;LABEL;TIMEOUT" "SOURCES;LIBS" ${ARGN})
  if(NOT A_LABEL)
    message(FATAL_ERROR "rb_test(${A_NAME}) needs a LABEL")
  endif()
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 120)
  endif()
  add_executable(${A_NAME} ${A_SOURCES})
  target_link_libraries(${A_NAME} PRIVATE ${A_LIBS} GTest::gmock Threads::Threads)
  rb_tsan_support(${A_NAME})
  if(NOT A_NO_MAIN)
    target_link_libraries(${A_NAME} PRIVATE GTest::gtest_main)
  else()
    target_link_libraries(${A_NAME} PRIVATE GTest::gtest)
  endif()
  gtest_discover_tests(${A_NAME}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS ${A_LABEL} TIMEOUT ${A_TIMEOUT})
endfunction()

# rb_tsan_support(<target>)
# In ThreadSanitizer builds, makes Debian's uninstrumented absl::Mutex visible
# to the sanitizer in a test or tool executable.
function(rb_tsan_support target)
  if(RB_SANITIZE MATCHES "thread")
    target_sources(${target} PRIVATE ${CMAKE_SOURCE_DIR}/tests/support/tsan_absl_mutex.cc)
    target_link_libraries(${target} PRIVATE absl::synchronization ${CMAKE_DL_LIBS})
  endif()
endfunction()

# rb_export_map(<target> <version-script>)
# Exports exactly the names of the script (global: ...; local: *;).
function(rb_export_map target script)
  target_link_options(${target} PRIVATE
    -Wl,--version-script=${script} -Wl,--no-undefined)
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${script})
endfunction()

# Install rules of the deliverables (rb_install_shared_library).
set(RB_CMAKE_DIR ${CMAKE_CURRENT_LIST_DIR})
include(${CMAKE_CURRENT_LIST_DIR}/RbInstall.cmake)
