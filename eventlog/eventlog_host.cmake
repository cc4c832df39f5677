# The check of RECORDBRIDGE_EVENTLOG_HOST: host[:port] only, since scheme,
# path and query are fixed in code. Included by the build; run with
# `cmake -DHOST=<value> -P eventlog_host.cmake` by the tests.
function(rb_check_eventlog_host value)
  if(value STREQUAL "" OR value MATCHES "[/?#@ \t\r\n]")
    message(FATAL_ERROR "RECORDBRIDGE_EVENTLOG_HOST must be host[:port] without "
                        "'/', '?', '#', '@' or blanks; got '${value}'")
  endif()
endfunction()

if(CMAKE_SCRIPT_MODE_FILE)
  rb_check_eventlog_host("${HOST}")
endif()
