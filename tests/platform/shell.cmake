# The shell's platform layers: the desktop portal's appearance settings and
# the session's permissions, each on a private D-Bus daemon the test starts.
tavrel_add_test(shell_desktop_appearance_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/ShellDesktopAppearanceTest.cpp TIMEOUT 60)
tavrel_add_test(shell_session_permissions_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/ShellSessionPermissionsTest.cpp TIMEOUT 60)
