# Runs the C example programs as tests when they are built (examples are
# built together with the tools).
if(TARGET mock_stream)
  add_test(NAME example_mock_stream
           COMMAND ${CMAKE_COMMAND} -DPROGRAM=$<TARGET_FILE:mock_stream>
                   -P ${CMAKE_CURRENT_LIST_DIR}/example_mock_stream.cmake)
  set_tests_properties(example_mock_stream PROPERTIES TIMEOUT 30)
endif()
