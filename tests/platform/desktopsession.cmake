# The one answer to which desktop and display Tavrel runs in, and which
# portals the session offers (asked on a private D-Bus daemon).
tavrel_add_test(desktop_session_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/DesktopSessionTest.cpp TIMEOUT 60)
