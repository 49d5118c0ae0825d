# A question to the desktop portal answered through its Request object, on a
# portal faked on a private D-Bus daemon.
tavrel_add_test(portal_request_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/PortalRequestTest.cpp TIMEOUT 60)
