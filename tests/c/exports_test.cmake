# Checks the dynamic symbol table of libzvis.so: every defined symbol is one
# of the zvis_ functions of the public header, and all of them are there.
# Usage: cmake -DNM=<nm> -DLIBRARY=<libzvis.so> -P exports_test.cmake

set(expected
  zvis_build_battery_request zvis_build_battery_request_with_dest
  zvis_build_device_info_request zvis_build_device_info_request_with_dest
  zvis_build_device_status_request zvis_build_device_status_request_with_dest
  zvis_build_runtime_info_request zvis_build_runtime_info_request_with_dest
  zvis_build_sensor_config_request zvis_build_sensor_config_request_with_dest
  zvis_build_set_sensor_config_request zvis_build_set_sensor_config_request_with_dest
  zvis_build_sensor_stream_config_request
  zvis_build_enable_sensor_stream_request zvis_build_enable_sensor_stream_request_with_dest
  zvis_build_start_sensor_stream_request zvis_build_start_sensor_stream_request_with_dest
  zvis_build_stop_sensor_stream_request zvis_build_stop_sensor_stream_request_with_dest
  zvis_free_bytes
  zvis_did_receive_data zvis_on_device_disconnected zvis_on_device_ready zvis_set_ble_mtu
  zvis_set_pressure_callback zvis_set_shear_callback zvis_set_imu_callback zvis_set_battery_callback
  zvis_set_device_info_callback zvis_set_device_event_callback zvis_set_ble_write_callback
  zvis_set_dfu_progress_callback
  zvis_get_device_info zvis_free_device_info
  zvis_initialize_logging
  zvis_start_mock_stream zvis_stop_mock_stream
  zvis_parse_foot_side
  zvis_start_dfu zvis_abort_dfu zvis_start_mock_dfu
  zvis_calibrate_pressure zvis_derive_shear)

list(LENGTH expected expected_count)
if(NOT expected_count EQUAL 43)
  message(FATAL_ERROR "the expected export list has ${expected_count} names, not 43")
endif()

execute_process(COMMAND ${NM} -D --defined-only ${LIBRARY}
                OUTPUT_VARIABLE listing RESULT_VARIABLE rc ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${NM} failed on ${LIBRARY}: ${err}")
endif()

# Lines read "<address> <type> <name>[@version]".
string(REPLACE "\n" ";" lines "${listing}")
set(exported)
set(foreign)
foreach(line IN LISTS lines)
  if(line MATCHES "^[0-9a-fA-F]* *[A-Za-z] ([^ @]+)")
    set(name ${CMAKE_MATCH_1})
    if(name MATCHES "^zvis_")
      list(APPEND exported ${name})
    else()
      list(APPEND foreign ${name})
    endif()
  endif()
endforeach()

set(failed FALSE)
if(foreign)
  list(JOIN foreign "\n  " text)
  message(SEND_ERROR "libzvis.so exports symbols outside the zvis_ API:\n  ${text}")
  set(failed TRUE)
endif()

set(unexpected ${exported})
list(REMOVE_ITEM unexpected ${expected})
if(unexpected)
  list(JOIN unexpected "\n  " text)
  message(SEND_ERROR "libzvis.so exports zvis_ functions that zvis.h does not list:\n  ${text}")
  set(failed TRUE)
endif()

set(missing ${expected})
if(exported)
  list(REMOVE_ITEM missing ${exported})
endif()
if(missing)
  list(LENGTH missing missing_count)
  list(JOIN missing "\n  " text)
  message(SEND_ERROR "libzvis.so lacks ${missing_count} of the 43 exports of zvis.h "
                     "(not implemented yet, or not marked ZVIS_API):\n  ${text}")
  set(failed TRUE)
endif()

if(failed)
  message(FATAL_ERROR "export check failed for ${LIBRARY}")
endif()
list(LENGTH exported n)
message(STATUS "libzvis.so exports exactly the ${n} zvis_ functions of zvis.h")
