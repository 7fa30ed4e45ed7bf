# jex_add_gtest(<name> SOURCES <files...> LIBS <targets...> [LABELS <labels...>])
# One test executable per library, discovered by CTest. Tests that need a
# display carry the label "gui", tests that need pcscd, SoftHSM2 or a network
# server the label "service".
function(jex_add_gtest name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
  # Test helpers are included from the top of the tree too.
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_definitions(${name} PRIVATE JEX_TEST_SOURCE_DIR="${CMAKE_CURRENT_SOURCE_DIR}")
  set(props "")
  if("gui" IN_LIST T_LABELS)
    # Windows of parallel tests would cover each other on the one display.
    set(props PROPERTIES RUN_SERIAL TRUE)
  endif()
  gtest_discover_tests(${name}
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
    DISCOVERY_TIMEOUT 60
    TEST_LIST ${name}_TESTS
    ${props})
  if(T_LABELS)
    # The discovery splits every list it passes on, so a list of labels
    # would arrive as separate property names: the labels are set by a
    # script CTest reads after the discovered tests, from the list of them.
    set(labels_file "${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake")
    file(CONFIGURE OUTPUT "${labels_file}" CONTENT [[
if(@name@_TESTS)
  set_tests_properties(${@name@_TESTS} PROPERTIES LABELS "@T_LABELS@")
endif()
]] @ONLY)
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${labels_file}")
  endif()
endfunction()
